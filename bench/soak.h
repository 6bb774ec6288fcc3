// The soak: clients churning on the server for a while, every unit checked.
#pragma once

// Runs the soak for seconds against the server with process id pid; prints a table as it
// goes and a verdict, and exits with 0 only if every steady reader received every unit.
[[noreturn]] void Soak(double seconds, int pid);

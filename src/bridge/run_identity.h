/* What tells one run of a bridge from another on the broker. */
#ifndef QUILLMOOT_RUN_IDENTITY_H
#define QUILLMOOT_RUN_IDENTITY_H

#include <string>

/* 64 bits that differ from run to run: random, else from the time and the process. */
unsigned long long RandomBits();

/* This run's id: 64 random bits in hex, so that a restarted bridge numbers anew from 1. */
std::string MakeRunId();

#endif

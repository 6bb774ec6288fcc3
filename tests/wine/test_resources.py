"""Checks the built quillmoot.exe from the file itself: its headers, imports and resources."""
import struct
import sys
import unittest

import pefile

EXE, MANIFEST = sys.argv[1], sys.argv[2]
RT_DIALOG, RT_MANIFEST, EN_US = 5, 24, 1033


def utf16z(data, offset):
    """A NUL-terminated UTF-16 string at offset, and the offset behind it."""
    end = offset
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def resources(pe):
    """Every resource as (type, id, language) -> bytes."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)
        cls.resources = resources(cls.pe)

    def test_a_32_bit_gui_program_for_windows_5_0(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x14C)
        optional = self.pe.OPTIONAL_HEADER
        self.assertEqual(optional.Subsystem, 2)
        self.assertEqual((optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (5, 0))
        self.assertEqual(optional.SizeOfStackReserve, 1 << 20)  # what a thread of stack size 0 gets

    def test_imports(self):
        imports = {entry.dll.decode().upper(): {i.name.decode() for i in entry.imports}
                   for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(set(imports), {"KERNEL32.DLL", "USER32.DLL", "WSOCK32.DLL", "MSVCRT.DLL"})
        self.assertEqual(imports["USER32.DLL"],
                         {"DialogBoxParamA", "EndDialog", "GetDlgItemTextA", "SetDlgItemTextA"})
        self.assertEqual(imports["WSOCK32.DLL"],
                         {"WSAStartup", "socket", "htons", "bind", "listen", "ioctlsocket", "select",
                          "__WSAFDIsSet", "accept", "recv", "send", "closesocket"})
        self.assertIn("CreateThread", imports["KERNEL32.DLL"])

    def test_only_the_dialog_and_the_manifest(self):
        self.assertEqual(set(self.resources), {(RT_DIALOG, 101, EN_US), (RT_MANIFEST, 1, EN_US)})

    def test_manifest(self):
        data = self.resources[(RT_MANIFEST, 1, EN_US)]
        with open(MANIFEST, "rb") as source:
            self.assertEqual(data, source.read())
        self.assertEqual(len(data), 346)
        self.assertFalse(data.startswith(b"<?xml"))
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
        self.assertIn(b'<requestedExecutionLevel level="asInvoker" uiAccess="false">', data)
        for absent in (b"dependency", b"compatibility", b"dpiAware"):
            self.assertNotIn(absent, data)

    def test_dialog_template(self):
        data = self.resources[(RT_DIALOG, 101, EN_US)]
        style, exstyle, items, x, y, cx, cy = struct.unpack_from("<IIHhhhh", data, 0)
        self.assertEqual((style, exstyle, items, x, y, cx, cy), (0x80C808C0, 0, 1, 0, 0, 207, 156))
        self.assertEqual(data[18:22], b"\0\0\0\0")  # no menu, the default dialog class
        caption, offset = utf16z(data, 22)
        self.assertEqual(caption, "Quillmoot")
        (points,) = struct.unpack_from("<H", data, offset)
        face, offset = utf16z(data, offset + 2)
        self.assertEqual((points, face), (8, "MS Sans Serif"))

        offset = (offset + 3) & ~3
        style, exstyle, x, y, cx, cy, control_id = struct.unpack_from("<IIhhhhH", data, offset)
        self.assertEqual((style, exstyle, x, y, cx, cy, control_id), (0x50820000, 0, 3, 6, 196, 142, 1000))
        offset += 18
        self.assertEqual(data[offset:offset + 4], b"\xff\xff\x82\x00")  # the STATIC class atom
        text, offset = utf16z(data, offset + 4)
        self.assertEqual(text, "Welcome to Quillmoot.\n")
        self.assertEqual(data[offset:offset + 2], b"\0\0")  # no creation data
        self.assertEqual(len(data), offset + 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

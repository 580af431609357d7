"""What a player's Windows needs to run the programs: a 32-bit console program
that imports only DLLs that every Windows ships."""

import os
import unittest

import pefile

SYSTEM_DLLS = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"}


class Program(unittest.TestCase):

    def test_a_static_32_bit_console_program(self):
        program = pefile.PE(os.environ["E2E_LAUNCHER"])
        self.assertEqual(program.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
        self.assertEqual(program.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertEqual(program.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])
        imports = {entry.dll.decode().upper() for entry in program.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imports, SYSTEM_DLLS)
        self.assertIn("ADVAPI32.DLL", imports)

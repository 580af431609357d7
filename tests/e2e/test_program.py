"""What a player's Windows sees of the programs: 32-bit console programs that
import only DLLs every Windows ships, with the icon and the manifest."""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

SYSTEM_DLLS = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"}
PROGRAMS = [os.environ["E2E_LAUNCHER"], os.environ["E2E_BETA_LAUNCHER"]]


def resources(program):
    """{type: {name: bytes}} of the program's resources, in any language."""
    found = {}
    for kind in program.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.setdefault(kind.id, {})[name.id] = program.get_data(data.OffsetToData,
                                                                          data.Size)
    return found


class Program(unittest.TestCase):

    def test_static_32_bit_console_programs(self):
        for path in PROGRAMS:
            with self.subTest(path):
                program = pefile.PE(path)
                self.assertEqual(program.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
                self.assertEqual(program.FILE_HEADER.Machine,
                                 pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
                self.assertEqual(program.OPTIONAL_HEADER.Subsystem,
                                 pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])
                imports = {entry.dll.decode().upper() for entry in program.DIRECTORY_ENTRY_IMPORT}
                self.assertLessEqual(imports, SYSTEM_DLLS)

    def test_icon_and_manifest_and_no_version(self):
        for path in PROGRAMS:
            with self.subTest(path):
                found = resources(pefile.PE(path))
                self.assertNotIn(pefile.RESOURCE_TYPE["RT_VERSION"], found)
                group = found[pefile.RESOURCE_TYPE["RT_GROUP_ICON"]][101]
                _, kind, count = struct.unpack_from("<HHH", group)
                self.assertEqual(kind, 1)
                images = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
                self.assertEqual(sorted((w, h, bits) for w, h, _, _, _, bits, _, _ in images),
                                 [(16, 16, 32), (32, 32, 32), (48, 48, 32)])
                icons = found[pefile.RESOURCE_TYPE["RT_ICON"]]
                for *_, size, image_id in images:
                    self.assertEqual(len(icons[image_id]), size)
                manifests = found[pefile.RESOURCE_TYPE["RT_MANIFEST"]]
                self.assertEqual(list(manifests), [1])
                level = ElementTree.fromstring(manifests[1]).find(
                    ".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
                self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})

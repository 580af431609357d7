"""What a player's Windows sees of the programs: 32-bit console programs that
import only DLLs every Windows ships, and from them only what Windows XP SP3
already exports, with the icon and the manifest."""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile

SYSTEM_DLLS = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"}
PROGRAMS = [os.environ["E2E_LAUNCHER"], os.environ["E2E_BETA_LAUNCHER"]]
XP_EXPORTS = Path(__file__).with_name("windows_xp_exports.txt")
XP = (5, 1)
# Where Windows reads a program's code page in its manifest.
CODE_PAGE = ("{urn:schemas-microsoft-com:asm.v3}application/"
             "{urn:schemas-microsoft-com:asm.v3}windowsSettings/"
             "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage")


def same_dll(name):
    """dll!function with the DLL's name in the case Windows ignores."""
    dll, function = name.split("!")
    return f"{dll.upper()}!{function}"


def xp_exports():
    lines = XP_EXPORTS.read_text().splitlines()
    return {same_dll(line) for line in lines if line and not line.startswith("#")}


def imports(program):
    """Every function the loader must find, as dll!function (#n by ordinal)."""
    tables = program.DIRECTORY_ENTRY_IMPORT + getattr(program, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
    for table in tables:
        for function in table.imports:
            name = function.name.decode() if function.name else f"#{function.ordinal}"
            yield f"{table.dll.decode()}!{name}"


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

    def test_imports_only_what_windows_xp_exports(self):
        exported = xp_exports()
        for path in PROGRAMS:
            with self.subTest(path):
                missing = sorted({name for name in imports(pefile.PE(path))
                                  if same_dll(name) not in exported})
                if missing:
                    self.fail(f"imported, but not listed in {XP_EXPORTS.name} as exported by "
                              f"Windows XP SP3: {', '.join(missing)}")

    def test_headers_ask_for_no_windows_newer_than_xp(self):
        for path in PROGRAMS:
            with self.subTest(path):
                header = pefile.PE(path).OPTIONAL_HEADER
                self.assertLessEqual(
                    (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion), XP)
                self.assertLessEqual(
                    (header.MajorSubsystemVersion, header.MinorSubsystemVersion), XP)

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
                manifest = ElementTree.fromstring(manifests[1])
                level = manifest.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
                self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})
                # Windows 10 1903 and later, and Wine, then hand the programs UTF-8.
                code_page = manifest.find(CODE_PAGE)
                self.assertEqual(code_page.text if code_page is not None else None, "UTF-8")

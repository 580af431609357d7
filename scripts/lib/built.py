"""What the scripts take from the build's folder, as regular files alone: a
symbolic link, anywhere on the path, or a FIFO, a device or a socket is
refused, named, so that nothing is read through it.

`built.py read FILE` prints the file. `built.py copy FILE... FOLDER` copies
the files into the folder.
"""

import os
import shutil
import stat
import sys
from pathlib import Path


def opened(path):
    """The file at path, opened without following a link on the way."""
    folder = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    parts = Path(path).parts
    try:
        for part in parts[:-1]:
            below = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
            os.close(folder)
            folder = below
        file = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError as error:
        sys.exit(f"error: {path} is not a regular file that the build made: {error.strerror},"
                 " where one of its folders or it may be a symbolic link. Build again")
    finally:
        os.close(folder)
    if not stat.S_ISREG(os.fstat(file).st_mode):
        sys.exit(f"error: {path} is not a regular file that the build made, but a special file."
                 " Build again")
    return open(file, "rb")


def main(command, *paths):
    if command == "read":
        with opened(paths[0]) as file:
            sys.stdout.buffer.write(file.read())
        return
    for path in paths[:-1]:
        with opened(path) as source, open(Path(paths[-1]) / Path(path).name, "xb") as target:
            shutil.copyfileobj(source, target)
            os.chmod(target.fileno(), stat.S_IMODE(os.fstat(source.fileno()).st_mode) & 0o755)


if __name__ == "__main__":
    main(*sys.argv[1:])

"""The test runs' port pool for the Python side (the binding's tests and the
README check), as tests/shm_port_guard.h keeps it for the C++ tests: the
pool's numbers are read from that header, and a pool port is held by an
exclusive lock on its lock file in the same folder under the same name, so
that test programs of both languages, of one run or of runs side by side,
never use one port at once. A pool port whose node lock another process
holds (a node a test of another run left running) is not taken."""
import fcntl
import os
import re
import stat
import struct

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shm_port_guard.h")


def pool():
    """(first port, number of ports) of the pool, as tests/shm_port_guard.h
    declares them."""
    with open(HEADER) as f:
        text = f.read()
    first = re.search(r"\bkTestPortPoolFirst\s*=\s*(\d+)\s*;", text)
    size = re.search(r"\bkTestPortPoolSize\s*=\s*(\d+)\s*;", text)
    if not first or not size:
        raise RuntimeError(f"{HEADER} declares no kTestPortPoolFirst and kTestPortPoolSize")
    return int(first.group(1)), int(size.group(1))


def lock_folder():
    """The folder of the test runs' lock files, as tests/shm_port_guard.h
    makes it: /tmp/zulta_locks/ (sticky, for every user), else /tmp itself
    (the names then begin with /tmp/zulta_)."""
    folder = "/tmp/zulta_locks"
    try:
        os.mkdir(folder, 0o1777)
        os.chmod(folder, 0o1777)  # past the umask
    except FileExistsError:
        pass
    except OSError:
        return "/tmp/zulta_"
    try:
        st = os.lstat(folder)
    except OSError:
        return "/tmp/zulta_"
    if not stat.S_ISDIR(st.st_mode) or (st.st_uid != os.geteuid() and st.st_mode & 0o1777 != 0o1777):
        return "/tmp/zulta_"
    return folder + "/"


def node_holder(port):
    """The process that holds the port's node lock (a POSIX record lock on
    /dev/shm/MyrantexPort_PORT.lock, asked with F_GETLK, which takes
    nothing), 0 when none does or the file cannot be read."""
    try:
        fd = os.open(f"/dev/shm/MyrantexPort_{port}.lock", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return 0
    try:
        # struct flock: l_type, l_whence, l_start, l_len, l_pid (and padding).
        layout = "hhqqi4x"
        got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        kind, _, _, _, pid = struct.unpack(layout, got)
        return pid if kind != fcntl.F_UNLCK else 0
    except OSError:
        return 0
    finally:
        os.close(fd)


def try_take(port):
    """Takes the pool port: the open descriptors whose locks hold it, to be
    kept open for as long as the port is used; None when another process
    holds it, or a node holds the port without its pool lock."""
    folder = lock_folder()
    fd = os.open(f"{folder}testport_{port}.lock", os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    if node_holder(port) not in (0, os.getpid()):
        os.close(fd)
        return None
    # Test programs of earlier checkouts lock a file per port in /tmp itself:
    # where one is there, it is held too (none is made here).
    if folder == "/tmp/zulta_":
        return [fd]
    try:
        legacy = os.open(f"/tmp/zulta_testport_{port}.lock", os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return [fd]
    try:
        fcntl.flock(legacy, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(legacy)
        os.close(fd)
        return None
    return [fd, legacy]

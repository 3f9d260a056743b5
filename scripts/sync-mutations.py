#!/usr/bin/env python3
"""Removes each sync that the storage classes and nubixd depend on, one at a
time, and checks that a power-cut test fails without it.

  scripts/sync-mutations.py [build dir] [mutation names...]

For each mutation: the line is changed in the source, the test that guards
it is built and run (in the build dir, default build/mutations), and the
source is put back, whatever happens. The script prints one line per
mutation ("caught" or "MISSED") and exits non-zero if a mutation was not
caught, or if a line to change is no longer in the source (then the table
below must follow the code).
"""
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

# name, file, text, replacement, test target, gtest filter
MUTATIONS = [
    ("checked-log-force", "nubix/storage/CheckedLog.cc",
     "void CheckedLogWriter::force() { fd_->sync(); }",
     "void CheckedLogWriter::force() {}",
     "PowerCutTest", "*/Log_*"),
    ("install-file-fsync", "nubix/util/FileUtils.cc",
     "if (fd >= 0 && SysCall::retry([&] { return ::fsync(fd); }) != 0) return INSTALL_FAILED;",
     "",
     "PowerCutTest", "*/Install_*:*/Objects_*"),
    ("install-dir-fsync", "nubix/util/FileUtils.cc",
     "return sync_parent_dir(path) == 0 ? INSTALLED : DIR_NOT_SYNCED;",
     "return INSTALLED;",
     "PowerCutTest", "*/Install_*:*/Objects_*"),
    ("tx-commit-fsync", "nubix/storage/FileBackedObject.cc",
     "  tx_file_->fsync_data();\n",
     "",
     "PowerCutTest", "*/Objects_*"),
    ("replace-link-fsync", "nubix/storage/FileBackedObject.cc",
     "bool installed = fd >= 0 && install_replacement(fd, tmp);",
     "bool installed = fd >= 0 && install_replacement(-1, tmp);",
     "PowerCutTest", "*/Objects_*"),
    ("filesysdb-value-fdatasync", "nubix/storage/FileSystemStore.cc",
     "if (write_all(fd, value, value_len) != 0 || fdatasync(fd) != 0) {",
     "if (write_all(fd, value, value_len) != 0) {",
     "PowerCutTest", "*/FileSystemStore*"),
    ("filesysdb-dir-fsync", "nubix/storage/FileSystemStore.cc",
     "    if (sync_dir(dir) != 0 && errno != ENOENT) {",
     "    if (false) {",
     "PowerCutTest", "*/FileSystemStore*"),
    ("berkeleydb-durable-end", "nubix/storage/BerkeleyDBStore.cc",
     "int BerkeleyDBStore::end_transaction(void* txid, bool be_durable) {",
     "int BerkeleyDBStore::end_transaction(void* txid, bool be_durable) {\n  be_durable = false;",
     "PowerCutTest", "*/BerkeleyDBStore_*"),
    ("berkeleydb-empty-tx-flush", "nubix/storage/BerkeleyDBStore.cc",
     "if (be_durable && (err = env_->log_flush(env_, nullptr)) != 0) {",
     "if (false) {",
     "PowerCutTest", "*/BerkeleyDBStoreBatched_*"),
    ("group-commit-sync", "nubix/storage/GroupCommitLog.cc",
     "int GroupCommitLog::sync_records() { return writer_->sync(); }",
     "int GroupCommitLog::sync_records() { return 0; }",
     "NubixdPowerCutTest", "Stores/*"),
    ("group-commit-dir-fsync", "nubix/storage/GroupCommitLog.cc",
     "if (FileUtils::sync_parent_dir(path) != 0) {",
     "if (false) {",
     "NubixdPowerCutTest", "Stores/*"),
    ("group-commit-cancel", "nubix/storage/GroupCommitLog.cc",
     "const char flag = CheckedLogFormat::FLAG_IGNORE;",
     "const char flag = CheckedLogFormat::FLAG_RECORD;",
     "GroupCommitLogTest", "GroupCommitLogTest.CancelledRecordIsSkippedOnReplay"),
]


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, **kw)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, args.pop(0)) if args and "/" in args[0] else os.path.join(ROOT, "build/mutations")
    wanted = set(args)
    gen = ["-G", "Ninja"] if subprocess.run(["sh", "-c", "command -v ninja"],
                                            stdout=subprocess.DEVNULL).returncode == 0 else []
    if run(["cmake", "-S", ".", "-B", build, *gen, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DNUBIX_BUILD_BENCH=OFF"], stdout=subprocess.DEVNULL).returncode != 0:
        return 2
    failures = 0
    for name, path, text, repl, target, gfilter in MUTATIONS:
        if wanted and name not in wanted:
            continue
        full = os.path.join(ROOT, path)
        with open(full) as f:
            original = f.read()
        if original.count(text) != 1:
            print(f"{name}: the line to change is not (once) in {path}: update the table")
            failures += 1
            continue
        try:
            with open(full, "w") as f:
                f.write(original.replace(text, repl))
            built = run(["cmake", "--build", build, "-j2", "--target", target],
                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            if built.returncode != 0:
                print(f"{name}: the mutated source does not build")
                failures += 1
                continue
            exe = run(["find", build, "-name", target, "-type", "f", "-perm", "-u+x"],
                      capture_output=True, text=True).stdout.split()[0]
            test = run([exe, "--gtest_filter=" + gfilter], capture_output=True, text=True,
                       env=dict(os.environ, NUBIX_TEST_TMPDIR=os.path.dirname(exe)))
            caught = test.returncode != 0
            print(f"{name}: {'caught' if caught else 'MISSED'} by {target} {gfilter}")
            if not caught:
                failures += 1
        finally:
            with open(full, "w") as f:
                f.write(original)
    # Leave the build matching the sources again.
    run(["cmake", "--build", build, "-j2"] + [a for t in {m[4] for m in MUTATIONS}
                                              for a in ("--target", t)],
        stdout=subprocess.DEVNULL)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

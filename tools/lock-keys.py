#!/usr/bin/env python3
"""Reads the lock key beside every field of the binding and adapter records (driver/core/adapter.h)
and writes the table the race detector's build checks every access against:

  tools/lock-keys.py driver/core/adapter.h OUT.cpp

A field without a key, or with a key the table does not know, stops the build: the key is the
field's contract, and an access the checker cannot judge is one nobody thought about.
"""
import re
import sys

KEYS = "aircbxdo"
RECORDS = ["BINDING_RECORD", "ADAPTER_RECORD"]
FIELD = re.compile(r"^\s*(?:alignas\(\d+\)\s+)?[\w:<>*\s]+?[\s*](\w+)\s*(?:\[[^\]]*\])*\s*;\s*//\s*\((\w)\)")


def fields_of(text, record):
    m = re.search(r"^struct %s \{\n(.*?)^\};" % record, text, re.S | re.M)
    if not m:
        sys.exit("lock-keys: struct %s not found" % record)
    out = []
    for n, line in enumerate(m.group(1).splitlines()):
        code = line.split("//")[0].strip()
        if not code or not code.endswith(";"):
            continue
        f = FIELD.match(line)
        if not f:
            sys.exit("lock-keys: %s: no lock key for `%s`" % (record, code))
        if f.group(2) not in KEYS:
            sys.exit("lock-keys: %s.%s: unknown key (%s)" % (record, f.group(1), f.group(2)))
        out.append((f.group(1), f.group(2)))
    return out


def main():
    header, output = sys.argv[1], sys.argv[2]
    text = open(header).read()
    lines = ["// Written by tools/lock-keys.py from core/adapter.h: each field's lock key.",
             "#include <cstddef>", "", '#include "core/adapter.h"', "", "namespace {", ""]
    for record in RECORDS:
        lines.append("const HOST_LOCK_KEY k%s[] = {" % record)
        for name, key in fields_of(text, record):
            lines.append('    {"%s", offsetof(%s, %s), sizeof(%s::%s), \'%s\'},' % (name, record, name, record, name, key))
        lines.append("};")
        lines.append("")
    lines += ["}  // namespace", "",
              "void DeclareLockKeys(ADAPTER_RECORD* a) {",
              '  HostLockKeyedRecord(a->Binding, sizeof(BINDING_RECORD), "BINDING_RECORD", kBINDING_RECORD,',
              "                      sizeof kBINDING_RECORD / sizeof kBINDING_RECORD[0], &a->AdapterLock, &DriverLock);",
              '  HostLockKeyedRecord(a, sizeof(ADAPTER_RECORD), "ADAPTER_RECORD", kADAPTER_RECORD,',
              "                      sizeof kADAPTER_RECORD / sizeof kADAPTER_RECORD[0], &a->AdapterLock, &DriverLock);",
              "}", ""]
    new = "\n".join(lines)
    try:
        if open(output).read() == new:
            return
    except OSError:
        pass
    open(output, "w").write(new)


if __name__ == "__main__":
    main()

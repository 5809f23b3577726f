#!/usr/bin/env python3
"""Check the two translation catalogues, frontend/lang/es.json and frontend/lang/en.json.

Exits with status 0 when both files pass, 1 when any check fails (every problem is
printed to standard error), 2 when the files cannot be read at all.

Checks:
  * each file is UTF-8 JSON whose root is an object of the known sections;
  * no object holds the same member name twice;
  * every value is a text or an object (no numbers, booleans, arrays or nulls), and
    objects nest at most one level below a section (section -> code table -> text);
  * both files hold exactly the same keys, nested ones included, and a key is a text
    in one file exactly when it is a text in the other;
  * the ":name" placeholders of a text are the same in both languages;
  * each file is in canonical layout: two-space indentation, members of every object
    in ascending order of their names, real characters instead of \\u escapes, and a
    single line feed at the end (that is, byte for byte what
    json.dumps(data, ensure_ascii=False, indent=2, sort_keys=True) + "\\n" writes).

Usage: check_lang.py [ES_JSON EN_JSON]
"""

import json
import re
import sys
from pathlib import Path

SECTIONS = {
    "auth", "catalog", "common", "customers", "dashboard", "documents", "fiscal",
    "inventory", "nav", "platform", "reports", "sales", "settings", "setup",
    "validation",
}

PLACEHOLDER = re.compile(r":([a-z_]+)")

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_FILES = (ROOT / "frontend" / "lang" / "es.json", ROOT / "frontend" / "lang" / "en.json")


class Checker:
    def __init__(self):
        self.errors = []

    def error(self, msg):
        self.errors.append(msg)

    def load(self, path):
        """Parse one file; return (data, raw text) or (None, None) after reporting."""
        try:
            raw_bytes = path.read_bytes()
        except OSError as e:
            print(f"{path}: cannot read: {e}", file=sys.stderr)
            sys.exit(2)
        try:
            raw = raw_bytes.decode("utf-8")
        except UnicodeDecodeError as e:
            self.error(f"{path}: not valid UTF-8: {e}")
            return None, None
        if raw.startswith("\ufeff"):
            self.error(f"{path}: starts with a byte-order mark")

        def pairs_hook(pairs, _path=path):
            obj = {}
            for name, value in pairs:
                if name in obj:
                    self.error(f"{_path}: duplicate member {name!r}")
                obj[name] = value
            return obj

        try:
            data = json.loads(raw, object_pairs_hook=pairs_hook)
        except json.JSONDecodeError as e:
            self.error(f"{path}: invalid JSON: {e}")
            return None, None
        return data, raw

    def check_values(self, path, data):
        """Check the shape of one catalogue; return {dotted key: 'text' | 'object'}."""
        keys = {}
        if not isinstance(data, dict):
            self.error(f"{path}: the root is not an object")
            return keys
        for section, members in data.items():
            if section not in SECTIONS:
                self.error(f"{path}: unknown section {section!r}")
            if not isinstance(members, dict):
                self.error(f"{path}: section {section!r} is not an object")
                continue
            keys[section] = "object"
            for name, value in members.items():
                key = f"{section}.{name}"
                self.check_name(path, key, name)
                if isinstance(value, str):
                    keys[key] = "text"
                elif isinstance(value, dict):
                    keys[key] = "object"
                    for code, text in value.items():
                        sub = f"{key}.{code}"
                        self.check_name(path, sub, code)
                        if isinstance(text, str):
                            keys[sub] = "text"
                        else:
                            self.error(f"{path}: {sub} must be a text, found {type_name(text)}")
                else:
                    self.error(f"{path}: {key} must be a text or an object, found {type_name(value)}")
        return keys

    def check_name(self, path, key, name):
        if name == "" or "." in name:
            self.error(f"{path}: bad member name in {key!r} (empty or containing a dot)")

    def check_layout(self, path, data, raw):
        canonical = json.dumps(data, ensure_ascii=False, indent=2, sort_keys=True) + "\n"
        if raw == canonical:
            return
        raw_lines = raw.split("\n")
        can_lines = canonical.split("\n")
        for number, (got, want) in enumerate(zip(raw_lines, can_lines), start=1):
            if got != want:
                self.error(
                    f"{path}: not in canonical layout (sorted members, 2-space indent, "
                    f"no \\u escapes, final line feed); first difference at line {number}:\n"
                    f"    found:    {got!r}\n    expected: {want!r}"
                )
                return
        self.error(
            f"{path}: not in canonical layout: file has {len(raw_lines)} lines, "
            f"expected {len(can_lines)} (check the final line feed)"
        )


def type_name(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def lookup(data, key):
    for part in key.split("."):
        data = data[part]
    return data


def main(argv):
    if len(argv) == 3:
        es_path, en_path = Path(argv[1]), Path(argv[2])
    elif len(argv) == 1:
        es_path, en_path = DEFAULT_FILES
    else:
        print(__doc__, file=sys.stderr)
        return 2

    c = Checker()
    es, es_raw = c.load(es_path)
    en, en_raw = c.load(en_path)

    if es is not None:
        es_keys = c.check_values(es_path, es)
        c.check_layout(es_path, es, es_raw)
    if en is not None:
        en_keys = c.check_values(en_path, en)
        c.check_layout(en_path, en, en_raw)

    if es is not None and en is not None:
        for key in sorted(set(es_keys) - set(en_keys)):
            c.error(f"key {key} is in {es_path.name} but not in {en_path.name}")
        for key in sorted(set(en_keys) - set(es_keys)):
            c.error(f"key {key} is in {en_path.name} but not in {es_path.name}")
        for key in sorted(set(es_keys) & set(en_keys)):
            if es_keys[key] != en_keys[key]:
                c.error(f"key {key} is {es_keys[key]!s} in {es_path.name} but {en_keys[key]!s} in {en_path.name}")
            elif es_keys[key] == "text":
                es_ph = set(PLACEHOLDER.findall(lookup(es, key)))
                en_ph = set(PLACEHOLDER.findall(lookup(en, key)))
                if es_ph != en_ph:
                    c.error(
                        f"key {key}: placeholders differ: {es_path.name} {sorted(es_ph)}, "
                        f"{en_path.name} {sorted(en_ph)}"
                    )

    if c.errors:
        for msg in c.errors:
            print(msg, file=sys.stderr)
        print(f"check_lang: {len(c.errors)} problem(s)", file=sys.stderr)
        return 1

    texts = sum(1 for kind in es_keys.values() if kind == "text")
    print(f"check_lang: OK ({texts} texts in {len(es)} sections, same keys in both files)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

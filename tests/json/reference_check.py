#!/usr/bin/python3
"""Compares the project's JSON reader and writer (through json_probe) with Python's json.

Usage: reference_check.py JSON_PROBE TEST_PARSING_DIR

Every document goes to both sides as the same bytes. Python decodes them as strict UTF-8
(a failure is a refusal) and then runs json.loads. For every document the two must agree
on accept or refuse, except where KNOWN_DIFFERENCES explains the difference; when both
accept, the probe's written form must equal json.dumps of Python's value (after the one
agreed change of notation, see ours_from_python) and must read back in Python as the same
value. Any difference is reported with the document's name, and the exit status is 1.
"""

import json
import math
import random
import re
import subprocess
import sys
from pathlib import Path

MAX_DEPTH = 512
SEED = 20241213

# Python refuses integers of more than 4300 digits as a guard against slow conversions;
# the reader keeps integers of any length exactly, so the comparison lifts that guard
# and checks those values too.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)


def nesting_depth(doc):
    """Deepest bracket nesting outside strings (a scan, not a parse)."""
    depth = deepest = 0
    in_string = escaped = False
    for b in doc:
        if in_string:
            if escaped:
                escaped = False
            elif b == 0x5C:
                escaped = True
            elif b == 0x22:
                in_string = False
        elif b == 0x22:
            in_string = True
        elif b in (0x5B, 0x7B):
            depth += 1
            deepest = max(deepest, depth)
        elif b in (0x5D, 0x7D):
            depth -= 1
    return deepest


# Documents on which the two sides may disagree, each with the reason. A function takes
# (document bytes, probe line, python outcome) and says whether the difference is the
# known one.
KNOWN_DIFFERENCES = [
    (
        "nesting beyond MAX_DEPTH: refused by the reader, accepted by Python up to its "
        "recursion limit (about 1000)",
        lambda doc, ours, py: ours.startswith("refuse nesting deeper than")
        and py[0] == "accept"
        and nesting_depth(doc) > MAX_DEPTH,
    ),
]


def python_side(doc):
    try:
        text = doc.decode("utf-8")  # strict: no overlongs, surrogates or values above U+10FFFF
    except UnicodeDecodeError:
        return ("refuse", None)
    try:
        return ("accept", json.loads(text))
    except (ValueError, RecursionError):
        return ("refuse", None)


def same(a, b):
    """Equality that tells int from float, -0.0 from 0.0, holds NaN equal to NaN and
    compares object members in order. Loops rather than generators keep Python's stack
    at one frame per level of nesting."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        if len(a) != len(b):
            return False
        for x, y in zip(a, b):
            if not same(x, y):
                return False
        return True
    if isinstance(a, dict):
        if list(a) != list(b):
            return False
        for k in a:
            if not same(a[k], b[k]):
                return False
        return True
    return a == b


_STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
_BARE_EXPONENT = re.compile(r"(?<![\d.])(-?\d+)(e[+-]\d+)")


def ours_from_python(dumped):
    """json.dumps text in the writer's notation: the only difference is that the writer
    keeps a decimal point in the exponent form of a double ("1.0e+16" for "1e+16")."""
    out, pos = [], 0
    for m in _STRING.finditer(dumped):
        out.append(_BARE_EXPONENT.sub(r"\1.0\2", dumped[pos : m.start()]))
        out.append(m.group())
        pos = m.end()
    out.append(_BARE_EXPONENT.sub(r"\1.0\2", dumped[pos:]))
    return "".join(out)


def compare(doc, ours):
    """None when the two sides agree on `doc`, else a description of the difference."""
    py = python_side(doc)
    ours_accepts = ours.startswith("accept ")
    if ours_accepts != (py[0] == "accept"):
        for reason, applies in KNOWN_DIFFERENCES:
            if applies(doc, ours, py):
                return None
        return "probe: %s / python: %s" % (ours[:200], py[0])
    if not ours_accepts:
        return None
    written = ours[len("accept ") :]
    expected = ours_from_python(json.dumps(py[1]))
    if written != expected:
        return "written %r, python writes %r" % (written[:300], expected[:300])
    try:
        back = json.loads(written)
    except (ValueError, RecursionError) as e:
        return "python cannot read the written form: %s" % e
    if not same(back, py[1]):
        return "written form reads back in python as another value"
    return None


def hand_made():
    """Documents chosen for the places where readers tend to differ."""
    docs = {
        "nan_infinity": b"[NaN, Infinity, -Infinity]",
        "nan_top": b"NaN",
        "minus_nan": b"-NaN",
        "lower_nan": b"nan",
        "lower_infinity": b"[infinity]",
        "plus_infinity": b"+Infinity",
        "plus_one": b"+1",
        "duplicate_last_wins": b'{"a": 1, "a": 2}',
        "duplicate_keeps_first_position": b'{"a":1,"b":2,"a":3}',
        "duplicate_nested": b'{"a": {"x": 1}, "a": {"y": 2}}',
        "big_int": b"18446744073709551616",
        "big_negative_int": b"-1267650600228229401496703205376",
        "int_5000_digits": b"9" * 5000,
        "minus_zero_int": b"-0",
        "minus_zero_double": b"-0.0",
        "zero_exponent": b"[0e0, -0e-0, 0E+5]",
        "overflow": b"[1E400, -1e400, 1e99999999999999999999]",
        "underflow": b"[1e-400, -1e-400, 0.1e-99999999999999999999]",
        "zero_with_huge_exponent": b"[0e999999999999999999999, -0.000e-99999999999]",
        "long_mantissa_near_limits": b"[100000000000000000000000000000000000e290, 0.00000000000000000000000000001e330]",
        "below_half_subnormal": b"2.4703282292062327e-324",
        "above_half_subnormal": b"2.4703282292062328e-324",
        "smallest_subnormal": b"4.9406564584124654e-324",
        "largest_double": b"1.7976931348623157e308",
        "rounds_to_infinity": b"1.7976931348623159e308",
        "guard_time": b"[1734097812.4567304, 1734097812.0, 1734097812]",
        "fixed_limits": b"[1e16, 9999999999999999.0, 1e15, 1e-4, 0.0001, 1e-5, 0.00001234]",
        "long_mantissa": b"123456789012345678901234567890.5",
        "lone_high_surrogate": b'"\\ud800"',
        "lone_low_then_high": b'"\\udc00\\ud800"',
        "surrogate_pair": b'"\\ud800\\udc00"',
        "high_then_non_low": b'"\\ud800\\u0041"',
        "high_then_bad_escape": b'"\\ud800\\u00G1"',
        "high_at_end": b'"\\ud800\\"',
        "upper_case_pair": b'"\\uD83D\\uDE00"',
        "escaped_e_acute": b'"\\u00e9"',
        "raw_e_acute": '"\u00e9"'.encode(),
        "raw_astral": '"\U0001F600"'.encode(),
        "all_escapes": b'"\\" \\\\ \\/ \\b \\f \\n \\r \\t"',
        "unknown_escape": b'"\\x"',
        "short_u_escape": b'"\\u12"',
        "bad_hex": b'"\\u12G4"',
        "nul_in_string": b'"a\x00b"',
        "unit_separator_in_string": b'"a\x1fb"',
        "del_in_string": b'"a\x7fb"',
        "escaped_nul": b'"\\u0000"',
        "raw_tab_in_string": b'"a\tb"',
        "bom_object": b"\xef\xbb\xbf{}",
        "bom_alone": b"\xef\xbb\xbf",
        "bom_inside_string": '"\ufeff"'.encode(),
        "overlong_solidus": b'"\xc0\xaf"',
        "overlong_three_bytes": b'"\xe0\x80\xaf"',
        "encoded_surrogate": b'"\xed\xa0\x80"',
        "above_max_code_point": b'"\xf4\x90\x80\x80"',
        "cut_sequence": b'"\xe2\x82"',
        "lone_continuation": b'"\x80"',
        "byte_ff": b'"\xff"',
        "invalid_utf8_outside_string": b"[1]\xff",
        "trailing_word": b"{} x",
        "two_values": b"[] []",
        "two_numbers": b"1 2",
        "trailing_nul": b"{}\x00",
        "all_whitespace_kinds": b" \t\r\n[ \t\r\n1 \t\r\n, \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n2 \t\r\n} \t\r\n] \t\r\n",
        "vertical_tab": b"\x0b[]",
        "form_feed": b"\x0c[]",
        "no_break_space": b"\xc2\xa0[]",
        "line_separator": b"\xe2\x80\xa8[]",
        "empty": b"",
        "only_space": b" ",
        "number_name": b"{1: 2}",
        "single_quotes": b"{'a': 1}",
        "array_trailing_comma": b"[1,]",
        "array_leading_comma": b"[,1]",
        "object_trailing_comma": b'{"a":1,}',
        "leading_zero": b"01",
        "negative_leading_zero": b"-01",
        "dot_without_fraction": b"1.",
        "fraction_without_int": b".1",
        "dot_then_exponent": b"1.e1",
        "exponent_without_digits": b"1e",
        "exponent_sign_only": b"1e+",
        "unterminated_string": b'"abc',
        "unterminated_array": b"[",
        "unterminated_object": b'{"a"',
        "cut_literal": b"tru",
        "capital_true": b"True",
        "depth_511": b"[" * 511 + b"]" * 511,
        "depth_512": b"[" * 512 + b"]" * 512,
        "depth_513": b"[" * 513 + b"]" * 513,
        "object_depth_512": b'{"a":' * 511 + b"{}" + b"}" * 511,
        "object_depth_513": b'{"a":' * 512 + b"{}" + b"}" * 512,
        "depth_100000_closed": b"[" * 100000 + b"]" * 100000,
        "depth_100000_open": b"[" * 100000,
        "string_1mib": b'"' + b"abcdefgh" * 131072 + b'"',
    }
    many = ", ".join('"k%d": %d' % (i % 15000, i) for i in range(20000))
    docs["object_20000_names_with_duplicates"] = ("{" + many + "}").encode()
    return docs


class Generator:
    """Valid documents in varied notation, and damaged copies of them."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def ws(self):
        r = self.rng
        return "".join(r.choice(" \t\n\r") for _ in range(r.choice((0, 0, 0, 1, 2))))

    def number(self):
        r = self.rng
        kind = r.randrange(8)
        sign = "-" if r.random() < 0.3 else ""
        if kind == 0:
            return sign + "0"
        if kind == 1:
            return sign + str(r.randrange(1, 10 ** r.randrange(1, 40)))
        if kind == 2:
            return r.choice(("NaN", "Infinity", "-Infinity"))
        mantissa = r.choice(("0", str(r.randrange(1, 10 ** r.randrange(1, 20)))))
        if r.random() < 0.7:
            mantissa += "." + str(r.randrange(0, 10 ** r.randrange(1, 18))).zfill(r.randrange(1, 4))
        if r.random() < 0.6 or mantissa.isdigit():
            exponent = r.choice((r.randrange(-30, 30), r.randrange(-330, -300), r.randrange(290, 320), r.randrange(-500, 500)))
            mantissa += r.choice("eE") + r.choice(("", "+" if exponent >= 0 else "")) + str(exponent)
        return sign + mantissa

    def string(self):
        r = self.rng
        parts = []
        for _ in range(r.randrange(0, 8)):
            kind = r.randrange(9)
            if kind == 0:
                parts.append(r.choice(("a", "Z", " ", "/", "~", "0", "é", "\u00ff")))
            elif kind == 1:
                parts.append(r.choice(('\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t")))
            elif kind == 2:
                cp = r.choice((r.randrange(0, 0x80), r.randrange(0x80, 0xD800), r.randrange(0xE000, 0x10000)))
                hexits = "%04x" % cp
                parts.append("\\u" + (hexits.upper() if r.random() < 0.3 else hexits))
            elif kind == 3:
                cp = r.randrange(0x10000, 0x110000) - 0x10000
                parts.append("\\u%04x\\u%04X" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)))
            elif kind == 4:
                parts.append("\\u%04x" % r.randrange(0xD800, 0xE000))
            elif kind == 5:
                parts.append(chr(r.choice((r.randrange(0x80, 0xD800), r.randrange(0xE000, 0x10000)))))
            elif kind == 6:
                parts.append(chr(r.randrange(0x10000, 0x110000)))
            elif kind == 7:
                parts.append("\x7f")
            else:
                parts.append("".join(chr(r.randrange(0x20, 0x7F)) for _ in range(r.randrange(1, 12))).replace("\\", "").replace('"', ""))
        return '"' + "".join(parts) + '"'

    def value(self, depth):
        r = self.rng
        k = r.random()
        if depth < 6 and k < 0.18:
            items = [self.ws() + self.value(depth + 1) + self.ws() for _ in range(r.randrange(0, 5))]
            return "[" + ",".join(items) + "]" if items else "[" + self.ws() + "]"
        if depth < 6 and k < 0.36:
            names = ['"a"', '"b"', '"name"', '"activeNow"'] if r.random() < 0.5 else None
            members = []
            for _ in range(r.randrange(0, 5)):
                name = r.choice(names) if names else self.string()
                members.append(self.ws() + name + self.ws() + ":" + self.ws() + self.value(depth + 1) + self.ws())
            return "{" + ",".join(members) + "}" if members else "{" + self.ws() + "}"
        if k < 0.45:
            return r.choice(("true", "false", "null"))
        if k < 0.7:
            return self.number()
        return self.string()

    def valid(self):
        return (self.ws() + self.value(0) + self.ws()).encode("utf-8")

    NOISE = [b"\x00", b"\x1f", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff",
             b"\xef\xbb\xbf", b'"', b"\\", b",", b"]", b"}", b"[", b"{", b":", b"x", b"-", b".",
             b"e", b"0", b" ", b"\\u", b"\\ud800"]

    def damaged(self, doc):
        r = self.rng
        if not doc:
            return r.choice(self.NOISE)
        at = r.randrange(len(doc))
        kind = r.randrange(4)
        if kind == 0:
            return doc[:at]
        if kind == 1:
            return doc[:at] + r.choice(self.NOISE) + doc[at + 1 :]
        if kind == 2:
            return doc[:at] + r.choice(self.NOISE) + doc[at:]
        return doc[:at] + doc[at + 1 :]


def corpus(suite_dir):
    docs = []
    for path in sorted(Path(suite_dir).iterdir()):
        if path.is_file():
            docs.append(("suite/" + path.name, path.read_bytes()))
    for name, doc in hand_made().items():
        docs.append(("hand/" + name, doc))
    gen = Generator(SEED)
    for i in range(2000):
        doc = gen.valid()
        docs.append(("generated/%d" % i, doc))
        docs.append(("generated/%d/damaged" % i, gen.damaged(doc)))
    return docs


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: reference_check.py JSON_PROBE TEST_PARSING_DIR")
    probe, suite_dir = sys.argv[1], sys.argv[2]
    if not Path(suite_dir).is_dir():
        sys.exit("no conformance suite at %s" % suite_dir)
    docs = corpus(suite_dir)
    framed = b"".join(b"%d\n%s" % (len(doc), doc) for _, doc in docs)
    done = subprocess.run([probe, "-"], input=framed, stdout=subprocess.PIPE, check=True)
    lines = done.stdout.decode("ascii").split("\n")
    if lines[-1] == "":
        lines.pop()
    if len(lines) != len(docs):
        sys.exit("probe answered %d documents of %d" % (len(lines), len(docs)))

    failures = 0
    accepted = 0
    for (name, doc), ours in zip(docs, lines):
        accepted += ours.startswith("accept ")
        problem = compare(doc, ours)
        if problem is not None:
            failures += 1
            if failures <= 25:
                print("DIFFERENT %s: %s\n    document: %r" % (name, problem, doc[:120]))
    print("%d documents, %d accepted by the probe, %d different" % (len(docs), accepted, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

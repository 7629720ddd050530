"""The text-record rules of Korvandel's input files, on the Python side.

The program reads its grid, configuration, base list and mask files as
Fortran list-directed ("free-format") records:

- values are separated by blanks (a tab counts as one) or by one comma with
  optional blanks around it; the end of a record separates values too;
- an integer is an optional sign and digits; a real may be written as an
  integer, with a decimal point, or with an exponent (E, e, D or d);
- a text is either bare, ending at the first blank, comma or slash, or stands
  between apostrophes or quotation marks (a doubled delimiter stands for
  one), and is cut to the length of its field;
- a slash ends the request (variables not reached keep their values); an
  empty value between two commas leaves its variable unchanged; r*value
  stands for r copies of value and r* for r empty values;
- when the request is filled, the rest of the record is skipped: that is
  where a label or comment goes.

`RecordReader` follows these rules value for value, so that a file read here
is read as the program reads it, and `bare_or_quoted` / `real_text` write
values that the program reads back unchanged.
"""

import math
import re

__all__ = ["RecordError", "RecordEnd", "BadRepeat", "RecordReader", "split_records", "real_text",
           "bare_or_quoted", "join_dir", "WHOLE", "FLOAT32_MAX"]

# Largest finite single-precision value: the program holds reals as 32-bit
# floats and refuses a value that overflows one.
FLOAT32_MAX = 3.4028234663852886e38

_INT = re.compile(r"[+-]?\d+\Z")
_REAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([EeDd][+-]?\d+)?\Z")
_BLANKS = " \t\r"
_ENDS_BARE = " \t\r,/"
_REPEAT = re.compile(r"([0-9]+)\*")

# The length of a text field held whole: the program holds file and
# directory names whatever their length.
WHOLE = 1 << 30


class RecordError(ValueError):
    """A record that cannot be read as requested, or a file that ends early."""


def parse_int(token):
    """The integer a token holds, or None when it is not a 32-bit integer."""
    if not _INT.match(token):
        return None
    v = int(token)
    return v if -2**31 <= v < 2**31 else None


def parse_real(token):
    """The real a token holds, or None when it is not a finite float32 value."""
    if not _REAL.match(token):
        return None
    v = float(token.replace("D", "E").replace("d", "e"))
    return v if abs(v) <= FLOAT32_MAX else None


def split_records(text):
    """The records of a file's text as the program reads them: each ends at a
    newline only (a form feed, a lone CR or a latin-1 byte 0x85 is part of
    its record). RecordReader drops a CR just before the newline."""
    records = text.split("\n")
    if records and records[-1] == "":
        records.pop()
    return records


class RecordEnd(RecordError):
    """The file ended while a request still needed a record; .name is the
    file, .record the number of records it holds."""

    def __init__(self, name, record):
        super().__init__("unexpected end of file %s after record %d" % (name, record))
        self.name = name
        self.record = record


class BadRepeat(RecordError):
    """A repeat count r* outside 1 to 2147483647; .token is "r*", .record
    the record that holds it."""

    def __init__(self, name, record, token):
        super().__init__('cannot read "%s" as a repeat count in file %s, record %d'
                         % (token, name, record))
        self.name = name
        self.record = record
        self.token = token


class RecordReader:
    """Reads lines record by record, as the program reads a file.

    `lines` is any iterable of the records (a list, or a generator over a
    large file: each record is taken from it when the reading reaches it); a
    CR at the end of a record is dropped, as the program drops it.

    tokens() gives one request's values as written: for each, None (the
    variable keeps its value) or (text, quoted). read() converts them by
    kinds: "int", "real", or an integer n for a text field of n characters
    (returned with its trailing blanks removed), and gives one value per
    kind, None for a variable that the record left unchanged.
    """

    def __init__(self, lines, name):
        self._lines = iter(lines)
        self._ahead = []  # a record taken by at_end() and not yet read
        self.name = name
        self.record = 0  # records consumed so far (the last one read)

    @classmethod
    def from_file(cls, path):
        # newline="": the text as it is, so that split_records sees every CR.
        with open(path, encoding="latin-1", newline="") as fh:
            return cls(split_records(fh.read()), str(path))

    def at_end(self):
        if not self._ahead:
            self._ahead = [line for line in [next(self._lines, None)] if line is not None]
        return not self._ahead

    def _next(self, at_end_ok=False):
        """The next record; None at the end of the file when at_end_ok, else
        RecordEnd."""
        line = self._ahead.pop() if self._ahead else next(self._lines, None)
        if line is None:
            if at_end_ok:
                return None
            raise RecordEnd(self.name, self.record)
        self.record += 1
        return line[:-1] if line.endswith("\r") else line

    def skip(self):
        """Passes over one record whatever it holds (a section header)."""
        self._next()

    def field(self, n=None):
        """The first n characters of the next record (a whole-line text
        field), or the whole record."""
        rec = self._next()
        return rec if n is None else rec[:n]

    def tokens(self, n, at_end_ok=False):
        """One free-format request for n values, as written: a list of n
        entries, each None (an empty value, a slash, a record that ends the
        request early) or (text, quoted). With at_end_ok, None when the file
        ends before the request is filled (a quoted text cut by the end is
        RecordEnd all the same)."""
        return self._request(n, at_end_ok)

    def _request(self, n, at_end_ok, take=None):
        """tokens(); take(k, text, quoted), when given, sees each value k as
        soon as it is read, so that a bad value is named before anything that
        follows it."""
        rec = self._next(at_end_ok)
        if rec is None:
            return None
        pos = 0
        out = []
        after_value = False
        while len(out) < n:
            while pos < len(rec) and rec[pos] in _BLANKS:
                pos += 1
            if pos >= len(rec):
                rec = self._next(at_end_ok)
                if rec is None:
                    return None
                pos = 0
                continue
            c = rec[pos]
            if c == ",":
                pos += 1
                if after_value:
                    after_value = False
                else:
                    out.append(None)
                continue
            if c == "/":
                break
            m = _REPEAT.match(rec, pos)
            repeat = 1
            if m:
                repeat = int(m.group(1))
                if not 1 <= repeat <= 2**31 - 1:
                    raise BadRepeat(self.name, self.record, m.group(0))
                pos = m.end()
                if pos >= len(rec) or rec[pos] in _ENDS_BARE:
                    out.extend([None] * min(repeat, n - len(out)))
                    after_value = True
                    continue
            quoted = rec[pos] in "'\""
            if quoted:
                q = rec[pos]
                pos += 1
                s = []
                while True:
                    if pos >= len(rec):
                        rec = self._next()      # a quoted text goes on in the next record
                        pos = 0
                        continue
                    if rec[pos] == q:
                        if pos + 1 < len(rec) and rec[pos + 1] == q:
                            s.append(q)
                            pos += 2
                            continue
                        pos += 1
                        break
                    s.append(rec[pos])
                    pos += 1
                token = "".join(s)
            else:
                start = pos
                while pos < len(rec) and rec[pos] not in _ENDS_BARE:
                    pos += 1
                token = rec[start:pos]
            for _ in range(min(repeat, n - len(out))):
                if take is not None:
                    take(len(out), token, quoted)
                out.append((token, quoted))
            after_value = True
        return out + [None] * (n - len(out))

    def read(self, kinds, what=None):
        """One free-format request; `what` names the values in messages."""
        out = [None] * len(kinds)

        def take(k, token, quoted):
            kind = kinds[k]
            if isinstance(kind, int):
                out[k] = token[:kind].rstrip()
                return
            v = None if quoted else (parse_int(token) if kind == "int" else parse_real(token))
            if v is None:
                label = (" for %s" % what[k]) if what else ""
                raise RecordError('cannot read "%s" as %s%s in file %s, record %d'
                                  % (token, "an integer" if kind == "int" else "a real",
                                     label, self.name, self.record))
            out[k] = v

        self._request(len(kinds), False, take)
        return out


def real_text(v):
    """A real as the shortest decimal that reads back as the same value."""
    t = repr(float(v))
    return t if ("." in t or "e" in t) else t + ".0"


def bare_or_quoted(s):
    """A text value written so that the free-format reader gives it back whole:
    bare when it can be, else between apostrophes (doubled inside)."""
    if s and not any(c in s for c in _ENDS_BARE) and s[0] not in "'\"" \
            and not re.match(r"\d+\*", s):
        return s
    return "'" + s.replace("'", "''") + "'"


def dir_length(directory):
    """The usable length of a directory record, as the program takes it: up
    to its first blank that another blank follows or that ends the field
    (the record padded to 100 columns, so an all-blank one gives 0); the
    whole record, whatever its length, when it has no such blank."""
    m = re.search(r" (?: |\Z)", directory.ljust(100))
    return m.start() if m else len(directory)


def join_dir(directory, name):
    """The file name the program opens for `name` in `directory`: the usable
    part of the directory followed by the name, both whole."""
    return directory[:dir_length(directory)] + name.rstrip()

"""Named, typed values of a fixed record layout (configuration, grid header,
run record): unknown names and values of the wrong type are refused with the
name, so a mistake shows where it is made and not as a shifted record later."""

import difflib
import math
import numbers

from .records import FLOAT32_MAX


class Field:
    """One value: its name, kind ("int", "real" or a text length), default,
    the label written after it, and the values allowed (None: any)."""

    __slots__ = ("name", "kind", "default", "label", "choices")

    def __init__(self, name, kind, default, label="", choices=None):
        self.name = name
        self.kind = kind
        self.default = default
        self.label = label
        self.choices = choices


def check_value(owner, field, value):
    """The value converted to its stored type, or TypeError / ValueError."""
    name, kind = field.name, field.kind
    if isinstance(kind, int):  # a text field of `kind` characters
        if not isinstance(value, str):
            raise TypeError("%s: %s must be a text, not %s %r"
                            % (owner, name, type(value).__name__, value))
        if "\n" in value or "\r" in value:
            raise ValueError("%s: %s must be one line of text, not %r" % (owner, name, value))
        if len(value.rstrip()) > kind:
            raise ValueError("%s: %s holds at most %d characters, not %d (%r)"
                             % (owner, name, kind, len(value.rstrip()), value))
        value = value.rstrip()
    elif kind == "int":
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError("%s: %s must be an integer, not %s %r"
                            % (owner, name, type(value).__name__, value))
        value = int(value)
        if not -2**31 <= value < 2**31:
            raise ValueError("%s: %s = %d does not fit a 32-bit integer" % (owner, name, value))
    else:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError("%s: %s must be a number, not %s %r"
                            % (owner, name, type(value).__name__, value))
        value = float(value)
        if not math.isfinite(value) or abs(value) > FLOAT32_MAX:
            raise ValueError("%s: %s = %r is not a finite single-precision real"
                             % (owner, name, value))
    if field.choices is not None and value not in field.choices:
        raise ValueError("%s: %s must be one of %s, not %r"
                         % (owner, name, ", ".join(str(c) for c in field.choices), value))
    return value


class TypedRecord:
    """Base of Config, Grid and RunRecord: the values of FIELDS by name, as
    attributes (cfg.N_chains) or items (cfg["N_chains"])."""

    FIELDS = ()
    KIND = "record"
    PLAIN = ()  # attributes that are not values of the layout

    def __init__(self, **values):
        object.__setattr__(self, "_values", {f.name: f.default for f in self.FIELDS})
        for name, value in values.items():
            if name not in self._values:
                raise TypeError(self._unknown(name))
            self[name] = value

    @classmethod
    def field(cls, name):
        for f in cls.FIELDS:
            if f.name == name:
                return f
        return None

    @classmethod
    def names(cls):
        return [f.name for f in cls.FIELDS]

    def _unknown(self, name):
        close = difflib.get_close_matches(name, self.names(), n=1)
        return ("unknown %s parameter %r%s"
                % (self.KIND, name, " (did you mean %r?)" % close[0] if close else ""))

    def __getattr__(self, name):
        values = self.__dict__.get("_values")
        if values is not None and name in values:
            return values[name]
        raise AttributeError(self._unknown(name))

    def __setattr__(self, name, value):
        if name.startswith("_") or name in self.PLAIN:
            object.__setattr__(self, name, value)
            return
        f = self.field(name)
        if f is None:
            raise AttributeError(self._unknown(name))
        self._values[name] = check_value(self.KIND, f, value)

    def __getitem__(self, name):
        if name not in self._values:
            raise KeyError(self._unknown(name))
        return self._values[name]

    def __setitem__(self, name, value):
        f = self.field(name)
        if f is None:
            raise KeyError(self._unknown(name))
        self._values[name] = check_value(self.KIND, f, value)

    def __contains__(self, name):
        return name in self._values

    def __iter__(self):
        return iter(self.names())

    def keys(self):
        return self.names()

    def update(self, values=(), **more):
        """Sets several values, from a mapping and/or keywords."""
        items = list(dict(values).items()) + list(more.items())
        for name, value in items:
            self[name] = value
        return self

    def as_dict(self):
        return dict(self._values)

    def copy(self):
        new = type(self).__new__(type(self))
        object.__setattr__(new, "_values", dict(self._values))
        return new

    def __eq__(self, other):
        return type(self) is type(other) and self._values == other._values

    def __repr__(self):
        changed = ["%s=%r" % (f.name, self._values[f.name]) for f in self.FIELDS
                   if self._values[f.name] != f.default]
        return "%s(%s)" % (type(self).__name__, ", ".join(changed))

"""Single-precision reals as the program reads them, on the standard library
alone (the batch driver writes spectra with it on nodes without numpy).

    f32(x)        the float32 nearest to x, as a Python float (ties to even)
    f32_text(x)   the shortest decimal text that reads back, correctly rounded
                  to single precision, to f32(x)

f32_text gives the same text as korvandel.prep.f32_texts, its vectorised form
(the same digits are tried in the same arithmetic, and the same rare texts
near a point halfway between two float32 values are decided exactly), so that
every input file the package writes spells a value alike.
"""

import decimal
import math
import struct

__all__ = ["f32", "f32_text"]

_PACK = struct.Struct("<f")
_BITS = struct.Struct("<I")


def f32(x):
    """The float32 nearest to x (an overflow gives an infinity)."""
    try:
        return _PACK.unpack(_PACK.pack(x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def _bits(r):
    return _BITS.unpack(_PACK.pack(r))[0]


def _next_toward(r, up):
    """The float32 next to the float32 r, upwards or downwards."""
    if math.isinf(r):
        return r
    if r == 0.0:
        tiny = _PACK.unpack(_BITS.pack(1))[0]
        return tiny if up else -tiny
    b = _bits(r)
    b += 1 if (r > 0) == up else -1
    return _PACK.unpack(_BITS.pack(b))[0]


def _nearest(text):
    """The float32 nearest to a decimal text (ties to even), decided exactly."""
    d = decimal.Decimal(text)
    r = f32(float(text))
    best = None
    for c in (_next_toward(r, False), r, _next_toward(r, True)):
        if math.isfinite(c):
            key = (abs(decimal.Decimal(c) - d), _bits(c) & 1)
            if best is None or key < best[0]:
                best = (key, c)
    return best[1]


def f32_text(value):
    """The shortest decimal text (6 to 9 significant digits, "%g" style) that
    reads back to the float32 of `value`; ValueError for a non-finite one."""
    a = f32(float(value))
    if not math.isfinite(a):
        raise ValueError("non-finite value")
    if a == 0.0:
        return "%.1g" % a
    digits = 9
    e = math.floor(math.log10(abs(a)))
    for p in (8, 7, 6):
        # The p-digit rounding d 10^-k of a, k = p - 1 - e, formed with the
        # exact power 10^|k| so that both steps round once.
        k = p - 1 - e
        pw = 10.0 ** abs(k)
        y = a * pw if k >= 0 else a / pw
        if not math.isfinite(y):
            continue
        d = float(round(y))
        if f32(d / pw if k >= 0 else d * pw) == a:
            digits = p
    text = "%.*g" % (digits, a)
    back = float(text)
    r = f32(back)
    other = _next_toward(r, back > r)
    mid = (r + other) * 0.5 if math.isfinite(other) else math.inf
    near_tie = not abs(back - mid) > 1e-15 * abs(back)
    if (r != a or near_tie) and _nearest(text) != a:
        text = "%.9g" % a
    return text

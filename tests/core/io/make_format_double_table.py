#!/usr/bin/env python3
"""Expected number texts for xlsx_cell_xml_test.cpp, made independently of
the C++ code: shortest digits from Python's repr (David Gay's algorithm, not
std::to_chars), laid out by the library's number-text rule:

  fast path: value != 0 and |value| < 1e9: the first k in 0..4 with
  round_half_even(value * 10^k) / 10^k == value gives c / 10^k with k
  decimals;
  otherwise: NaN, Infinity, -Infinity, 0, -0; else the shortest digits
  d1..dn with value = 0.d1..dn x 10^s, scientific d1.d2..dnE+XX when s > 17
  or s < -3, positional otherwise.

Prints one C++ table line per value: the value's IEEE bits and its text.
Run: python3 make_format_double_table.py > table.inc (then paste).
"""
import math
import struct
import sys
from decimal import Decimal


def fast(v):
    if v == 0 or not abs(v) < 1e9:
        return None
    for k in range(5):
        p = float(10 ** k)
        c = round(p * v)  # Python rounds half to even
        if c / p == v:
            sign = '-' if c < 0 else ''
            c = abs(c)
            if k == 0:
                return sign + str(c)
            return sign + str(c // 10 ** k) + '.' + str(c % 10 ** k).zfill(k)
    return None


def general(v):
    if math.isnan(v):
        return 'NaN'
    if math.isinf(v):
        return 'Infinity' if v > 0 else '-Infinity'
    if v == 0:
        return '-0' if math.copysign(1, v) < 0 else '0'
    sign, digits, exp = Decimal(repr(abs(v))).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    d = ''.join(map(str, digits))
    n = len(d)
    s = n + exp  # value = 0.d1..dn x 10^s
    out = '-' if v < 0 else ''
    if s > 17 or s < -3:
        out += d[0] + ('.' + d[1:] if n > 1 else '') + 'E'
        x = s - 1
        out += ('-' if x < 0 else '+') + str(abs(x)).zfill(2)
    elif s > 0:
        out += d[:s] + '0' * max(0, s - n) + ('.' + d[s:] if n > s else '')
    else:
        out += '0.' + '0' * (-s) + d
    return out


def text(v):
    f = fast(v)
    g = general(v)
    if f is not None and f != g:
        sys.exit('fast and general paths disagree for %r: %s vs %s' % (v, f, g))
    return f if f is not None else g


VALUES = [
    ('0', 0.0), ('-0', -0.0), ('1', 1.0), ('-1.5', -1.5), ('2.5', 2.5), ('3', 3.0),
    ('0.5', 0.5), ('-0.5', -0.5), ('0.125', 0.125), ('0.1', 0.1), ('0.3', 0.3), ('1.05', 1.05),
    ('4.35', 4.35), ('45000', 45000.0), ('1234.5678', 1234.5678), ('0.1234', 0.1234),
    ('0.12345', 0.12345), ('123456.789', 123456.789), ('999999999.9999', 999999999.9999),
    ('999999999.99995', 999999999.99995), ('999999999.5', 999999999.5), ('-999999999', -999999999.0),
    ('1e9', 1e9), ('-1e9', -1e9), ('123456789.12345', 123456789.12345), ('0.1+0.2', 0.1 + 0.2),
    ('1/3', 1 / 3), ('-1/3', -1 / 3), ('1/7', 1 / 7), ('1/24', 1 / 24), ('2^53', 2.0 ** 53),
    ('2^53+2', 2.0 ** 53 + 2), ('2^63', 2.0 ** 63), ('123456789012', 123456789012.0),
    ('1e15', 1e15), ('1e16', 1e16), ('9.999999999999999e16', 9.999999999999999e16),
    ('1e17', 1e17), ('1.5e17', 1.5e17), ('1e21', 1e21), ('1e23', 1e23), ('1e100', 1e100),
    ('12345678901234567890', 12345678901234567890.0), ('0.001', 0.001), ('0.001234', 0.001234),
    ('0.0001', 0.0001), ('0.00012345', 0.00012345), ('5e-05', 5e-05), ('1e-05', 1e-05),
    ('1.5e-05', 1.5e-05), ('-1e-07', -1e-07), ('1.0000000000000002', 1.0000000000000002),
    ('DBL_MAX', 1.7976931348623157e308), ('-DBL_MAX', -1.7976931348623157e308),
    ('smallest normal', 2.2250738585072014e-308), ('smallest subnormal', 5e-324),
    ('-subnormal', -2.5e-310), ('NaN', float('nan')), ('Infinity', float('inf')),
    ('-Infinity', float('-inf')), ('0.00009999', 0.00009999), ('0.99995', 0.99995),
]

for name, v in VALUES:
    bits = struct.unpack('<Q', struct.pack('<d', v))[0]
    print('      {"%s", 0x%016XULL, "%s"},' % (name, bits, text(v)))

"""The report wire format, written independently of the C++ SDK.

Tagged binary codec (field heads, narrowest integers, maps, lists, byte lists,
structs), the request and reply packages and their frame, and the crypto around
them (RSA PKCS#1 v1.5 for the package key, AES-128-CBC with key = IV, gzip).

The collector stand-in decodes with it; the Python tests encode with it. Every
byte handed to a decoder is treated as hostile: lengths and counts are checked
against the bytes left before anything is copied, and nesting is bounded.
"""

import base64
import gzip
import os
import struct
import zlib

BYTE, INT16, INT32, INT64, FLOAT, DOUBLE = 0, 1, 2, 3, 4, 5
STRING1, STRING4, MAP, LIST, STRUCT_BEGIN, STRUCT_END, ZERO, BYTES = 6, 7, 8, 9, 10, 11, 12, 13

MAX_STRING = 100 * 1024 * 1024
MAX_DEPTH = 64
MAX_FRAME = 0xFFFF
MAX_INFLATED = 1024 * 1024

# The header of a socket request, in wire order; None marks the per-process key.
REQUEST_HEADER = [
    ("sdk_platform", "2"),
    ("encr_type", "rsapost"),
    ("version", "v2"),
    ("cmd", "request_v2"),
    ("marlet_key", None),
    ("orbo_version", "3.0"),
    ("TYPE_COMPRESS", "2"),
]


class CodecError(Exception):
    """A decoding error (code -3); the text says which."""


class WireError(Exception):
    """A frame or package that cannot be taken apart; `reason` is a short word."""

    def __init__(self, reason, detail=""):
        super().__init__(f"{reason}: {detail}" if detail else reason)
        self.reason = reason
        self.detail = detail


def _as_bytes(v):
    return v.encode("utf-8") if isinstance(v, str) else bytes(v)


# ---- writing -----------------------------------------------------------------

class Writer:
    def __init__(self):
        self.out = bytearray()

    def bytes(self):
        return bytes(self.out)

    def head(self, type_code, tag):
        if not 0 <= tag <= 255:
            raise ValueError(f"tag {tag} out of range")
        if tag < 15:
            self.out.append((tag << 4) | type_code)
        else:
            self.out += bytes([0xF0 | type_code, tag])

    def integer(self, tag, value, widest=INT64):
        """Narrowest form that holds the value, never wider than `widest`."""
        forms = [(BYTE, -128, 127, ">b"), (INT16, -32768, 32767, ">h"),
                 (INT32, -2**31, 2**31 - 1, ">i"), (INT64, -2**63, 2**63 - 1, ">q")]
        if value == 0:
            self.head(ZERO, tag)
            return
        for code, lo, hi, fmt in forms:
            if code > widest:
                break
            if lo <= value <= hi:
                self.head(code, tag)
                self.out += struct.pack(fmt, value)
                return
        raise ValueError(f"{value} does not fit type {widest}")

    def byte(self, tag, v):
        self.integer(tag, v, BYTE)

    def int16(self, tag, v):
        self.integer(tag, v, INT16)

    def int32(self, tag, v):
        self.integer(tag, v, INT32)

    def int64(self, tag, v):
        self.integer(tag, v, INT64)

    def string(self, tag, v):
        v = _as_bytes(v)
        if len(v) < 256:
            self.head(STRING1, tag)
            self.out.append(len(v))
        else:
            self.head(STRING4, tag)
            self.out += struct.pack(">I", len(v))
        self.out += v

    def string_map(self, tag, pairs):
        """`pairs`: (key, value) in wire order; values strings."""
        pairs = list(pairs.items()) if isinstance(pairs, dict) else list(pairs)
        self.head(MAP, tag)
        self.int32(0, len(pairs))
        for k, v in pairs:
            self.string(0, k)
            self.string(1, v)

    def bytes_map(self, tag, pairs):
        pairs = list(pairs.items()) if isinstance(pairs, dict) else list(pairs)
        self.head(MAP, tag)
        self.int32(0, len(pairs))
        for k, v in pairs:
            self.string(0, k)
            self.byte_list(1, v)

    def byte_list(self, tag, v):
        v = _as_bytes(v)
        self.head(BYTES, tag)
        self.head(BYTE, 0)
        self.int32(0, len(v))
        self.out += v

    def encoded_list(self, tag, elements):
        self.head(LIST, tag)
        self.int32(0, len(elements))
        for e in elements:
            self.out += e

    def struct(self, fields):
        """A struct at tag 0 around already encoded fields."""
        self.head(STRUCT_BEGIN, 0)
        self.out += fields
        self.head(STRUCT_END, 0)

    def raw(self, data):
        self.out += data


# ---- reading -----------------------------------------------------------------

class Reader:
    """Reads fields in tag order, like the SDK: a missing optional field keeps its default."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def at_end(self):
        return self.pos >= len(self.data)

    def _need(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise CodecError(f"buffer overflow when peekBuf, over {len(self.data)}.")

    def _take(self, n):
        self._need(n)
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def peek_head(self):
        """(type, tag, head size) at the current position."""
        self._need(1)
        b = self.data[self.pos]
        if b >> 4 == 0x0F:
            self._need(2)
            return b & 0x0F, self.data[self.pos + 1], 2
        return b & 0x0F, b >> 4, 1

    def read_head(self):
        t, tag, n = self.peek_head()
        self.pos += n
        return t, tag

    def find(self, tag, required):
        """Steps to the payload of field `tag`; returns its type, or None when absent."""
        while True:
            try:
                t, found, n = self.peek_head()
            except CodecError:
                if required:
                    raise CodecError(f"require field not exist, tag: {tag}")
                return None
            if found == tag and t != STRUCT_END:
                self.pos += n
                return t
            if found < tag and t != STRUCT_END:
                self.pos += n
                self.skip(t, 0)
                continue
            if required:
                raise CodecError(f"require field not exist, tag: {tag}")
            return None

    def skip(self, t, depth):
        if depth > MAX_DEPTH:
            raise CodecError("nesting too deep")
        fixed = {BYTE: 1, INT16: 2, INT32: 4, FLOAT: 4, INT64: 8, DOUBLE: 8,
                 STRUCT_END: 0, ZERO: 0}
        if t in fixed:
            self._take(fixed[t])
        elif t == STRING1:
            self._take(self._take(1)[0])
        elif t == STRING4:
            self._take(struct.unpack(">i", self._take(4))[0])
        elif t in (MAP, LIST):
            count = self.read_int(0, True, INT32)
            if count < 0:
                raise CodecError(f"invalid size, tag: 0, size: {count}")
            fields = 2 * count if t == MAP else count
            for _ in range(fields):
                self._need(1)  # an empty buffer ends a huge count at once
                ft, _ = self.read_head()
                self.skip(ft, depth + 1)
        elif t == STRUCT_BEGIN:
            self.skip_to_struct_end(depth + 1)
        elif t == BYTES:
            et, _ = self.read_head()
            if et != BYTE:
                raise CodecError(f"skipField with invalid type, type value: 13, {et}.")
            n = self.read_int(0, True, INT32)
            self._take(n)
        else:
            raise CodecError(f"skipField with invalid type, type value:{t}.")

    def skip_to_struct_end(self, depth):
        if depth > MAX_DEPTH:
            raise CodecError("nesting too deep")
        while True:
            t, _ = self.read_head()
            if t == STRUCT_END:
                return
            if t == STRUCT_BEGIN:
                self.skip_to_struct_end(depth + 1)
            else:
                self.skip(t, depth)

    _INT_NAMES = {BYTE: "Char", INT16: "Short", INT32: "Int32", INT64: "Int64"}
    _INT_FORMS = {BYTE: (1, ">b"), INT16: (2, ">h"), INT32: (4, ">i"), INT64: (8, ">q")}

    def read_int(self, tag, required, widest, default=0):
        t = self.find(tag, required)
        if t is None:
            return default
        if t == ZERO:
            return 0
        if t > widest or t not in self._INT_FORMS:
            raise CodecError(f"read '{self._INT_NAMES[widest]}' type mismatch, tag: {tag}, get type: {t}.")
        n, fmt = self._INT_FORMS[t]
        return struct.unpack(fmt, self._take(n))[0]

    def read_string(self, tag, required, default=b""):
        t = self.find(tag, required)
        if t is None:
            return default
        if t == STRING1:
            return self._take(self._take(1)[0])
        if t == STRING4:
            n = struct.unpack(">i", self._take(4))[0]
            if n < 0 or n > MAX_STRING:
                raise CodecError(f"invalid string size, tag: {tag}, size: {n}")
            return self._take(n)
        raise CodecError(f"read 'string' type mismatch, tag: {tag}, get type: {t}.")

    def _map_count(self, tag, required):
        t = self.find(tag, required)
        if t is None:
            return None
        if t != MAP:
            raise CodecError(f"read 'map' type mismatch, tag: {tag}, get type: {t}.")
        count = self.read_int(0, True, INT32)
        if count < 0:
            raise CodecError(f"invalid map, tag: {tag}, size: {count}")
        return count

    def read_string_map(self, tag, required):
        """[(key bytes, value bytes)] in wire order; [] when an optional map is absent."""
        count = self._map_count(tag, required)
        out = []
        for _ in range(count or 0):
            self._need(1)
            k = self.read_string(0, True)
            v = self.read_string(1, True)
            out.append((k, v))
        return out

    def read_bytes_map(self, tag, required):
        count = self._map_count(tag, required)
        out = []
        for _ in range(count or 0):
            self._need(1)
            k = self.read_string(0, True)
            v = self.read_byte_list(1)
            out.append((k, v))
        return out

    def read_byte_list(self, tag):
        t = self.find(tag, True)
        if t != BYTES:
            raise CodecError(f"type mismatch, tag: {tag}, type: {t}")
        et, _ = self.read_head()
        if et != BYTE:
            raise CodecError(f"type mismatch, tag: {tag}, type: {t}, {et}")
        n = self.read_int(0, True, INT32)
        if n < 0:
            raise CodecError(f"invalid size, tag: {tag}, type: {t}, {et}, size: {n}")
        return self._take(n)

    def read_list(self, tag):
        """Elements in encoded form (head and payload as they stand)."""
        t = self.find(tag, True)
        if t != LIST:
            raise CodecError(f"read 'vector' type mismatch, tag: {tag}, get type: {t}.")
        count = self.read_int(0, True, INT32)
        if count < 0:
            raise CodecError(f"invalid size, tag: {tag}, type: {t}, size: {count}")
        out = []
        for _ in range(count):
            start = self.pos
            et, _ = self.read_head()
            self.skip(et, 0)
            out.append(self.data[start:self.pos])
        return out

    def read_struct(self):
        """The field bytes of the struct at tag 0."""
        t = self.find(0, True)
        if t != STRUCT_BEGIN:
            raise CodecError(f"read 'struct' type mismatch, tag: 0, get type: {t}.")
        start = self.pos
        self.skip_to_struct_end(1)
        return self.data[start:self.pos - 1]


# ---- the report structs --------------------------------------------------------

def event_record_fields(code, params, time_ms):
    """event.EventRecord as the SDK fills it; parameters in ascending byte order of the keys."""
    w = Writer()
    for tag in (0, 1, 2):
        w.string(tag, b"")
    w.string(3, code)
    w.int32(4, 0)
    items = sorted((_as_bytes(k), _as_bytes(v)) for k, v in params.items())
    w.string_map(5, items)
    w.byte_list(6, b"")
    w.int64(7, time_ms)
    w.byte(8, 1)
    w.int16(9, 1)
    w.string(10, b"")
    return w.bytes()


def request_package(app_key, records):
    """common.RequestPackage fields around encoded event records (each a struct at tag 0)."""
    w = Writer()
    w.int32(0, 2)
    w.string(1, app_key)
    w.string(2, b"")
    w.string(3, "1.1.2.3")
    elements = []
    for fields in records:
        e = Writer()
        e.struct(fields)
        elements.append(e.bytes())
    w.encoded_list(4, elements)
    w.string(5, b"")
    w.string_map(6, [])
    for tag in (7, 8, 9):
        w.string(tag, b"")
    w.string(10, "win")
    return w.bytes()


def decode_event_record(fields):
    r = Reader(fields)
    rec = {}
    rec["f0"] = r.read_string(0, False)
    rec["f1"] = r.read_string(1, False)
    rec["f2"] = r.read_string(2, False)
    rec["code"] = r.read_string(3, True)
    rec["f4"] = r.read_int(4, False, INT32)
    rec["params"] = r.read_string_map(5, False)
    rec["time"] = r.read_int(7, True, INT64)
    rec["f8"] = 1 if r.read_int(8, False, BYTE, 1) else 0
    rec["f9"] = r.read_int(9, False, INT16, 1)
    rec["f10"] = r.read_string(10, False)
    return rec


def decode_request_package(data):
    r = Reader(data)
    pkg = {"f0": r.read_int(0, True, INT32), "app_key": r.read_string(1, True),
           "f2": r.read_string(2, True), "sdk_version": r.read_string(3, True)}
    pkg["records"] = []
    for element in r.read_list(4):
        er = Reader(element)
        fields = er.read_struct()
        if not er.at_end():
            raise CodecError("bytes after an event record")
        pkg["records"].append(decode_event_record(fields))
    pkg["f5"] = r.read_string(5, False)
    pkg["f6"] = r.read_string_map(6, False)
    pkg["f7"] = r.read_string(7, False)
    pkg["f8"] = r.read_string(8, False)
    pkg["f9"] = r.read_string(9, False)
    pkg["platform"] = r.read_string(10, False)
    return pkg


def socket_request(header, body):
    w = Writer()
    w.string_map(0, header)
    w.byte_list(1, body)
    return w.bytes()


def decode_socket_request(payload):
    r = Reader(payload)
    return r.read_string_map(0, True), r.read_byte_list(1)


def socket_response(code, header, body, extra=b""):
    w = Writer()
    w.int32(0, code)
    w.string_map(1, header)
    w.byte_list(2, body)
    if extra:
        w.string(3, extra)
    return w.bytes()


def decode_socket_response(payload):
    r = Reader(payload)
    return {"code": r.read_int(0, True, INT32), "header": r.read_string_map(1, True),
            "body": r.read_byte_list(2), "extra": r.read_string(3, False)}


def response_package_fields(result, message=b"", server_time=0, extra=b""):
    w = Writer()
    w.int32(0, result)
    w.string(1, message)
    w.int64(2, server_time)
    w.string(3, extra)
    return w.bytes()


def reply_packet(detail_fields, seq=0):
    """A ReplyPacket: 4-byte big-endian length, fields 1-7; field 7 carries {"detail": struct}."""
    detail = Writer()
    detail.struct(detail_fields)
    data = Writer()
    data.bytes_map(0, [(b"detail", detail.bytes())])
    w = Writer()
    w.int16(1, 2)
    w.byte(2, 0)
    w.int32(3, 0)
    w.int32(4, seq)
    w.string(5, b"")
    w.string(6, b"")
    w.byte_list(7, data.bytes())
    body = w.bytes()
    return struct.pack(">I", len(body) + 4) + body


def decode_reply_packet(data):
    """The result code in a ReplyPacket's "detail" entry."""
    if len(data) < 4:
        raise CodecError("reply packet under 4 bytes")
    r = Reader(data[4:])
    r.read_int(1, True, INT16)
    r.read_int(2, False, BYTE)
    r.read_int(3, False, INT32)
    r.read_int(4, True, INT32)
    r.read_string(5, True)
    r.read_string(6, True)
    inner = r.read_byte_list(7)
    for k, v in Reader(inner).read_bytes_map(0, False):
        if k == b"detail":
            fields = Reader(v).read_struct()
            dr = Reader(fields)
            result = dr.read_int(0, True, INT32)
            dr.read_string(1, True)
            dr.read_int(2, True, INT64)
            dr.read_string(3, True)
            return result
    raise CodecError("no detail entry")


# ---- frame and crypto ----------------------------------------------------------

def frame(payload):
    total = len(payload) + 4
    if total > MAX_FRAME:
        raise ValueError(f"frame of {total} bytes does not fit the length field")
    return struct.pack(">H", total) + payload + b"\r\n"


def unframe(data):
    if len(data) < 4:
        raise WireError("short_frame", f"{len(data)} bytes")
    announced = struct.unpack(">H", data[:2])[0]
    if announced != len(data):
        raise WireError("frame_length", f"announced {announced}, got {len(data)}")
    if data[-2:] != b"\r\n":
        raise WireError("frame_end", data[-2:].hex())
    return data[2:-2]


def _cipher(key):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = _as_bytes(key)
    if len(key) != 16:
        raise ValueError("the package key is 16 characters")
    return Cipher(algorithms.AES(key), modes.CBC(key))


def pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpad(data):
    if not data or len(data) % 16:
        raise WireError("cipher_length", str(len(data)))
    n = data[-1]
    if not 1 <= n <= 16 or data[-n:] != bytes([n]) * n:
        raise WireError("padding")
    return data[:-n]


def encrypt(key, plain):
    """gzip, PKCS#7 padding, AES-128-CBC with key = IV."""
    enc = _cipher(key).encryptor()
    return enc.update(pad(gzip.compress(plain, mtime=0))) + enc.finalize()


def aes_decrypt(key, data):
    if not data or len(data) % 16:
        raise WireError("cipher_length", str(len(data)))
    dec = _cipher(key).decryptor()
    return dec.update(data) + dec.finalize()


def gunzip(data, cap=MAX_INFLATED):
    d = zlib.decompressobj(31)
    try:
        out = d.decompress(data, cap + 1)
    except zlib.error as e:
        raise WireError("gzip", str(e))
    if len(out) > cap:
        raise WireError("gzip", "inflates past the cap")
    if not d.eof:
        raise WireError("gzip", "stream does not end")
    if d.unused_data:
        raise WireError("gzip", "bytes after the stream")
    return out


def decrypt(key, data):
    return gunzip(unpad(aes_decrypt(key, data)))


def new_package_key():
    return os.urandom(8).hex().upper()


def make_rsa_key():
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)


def public_pem(private_key):
    from cryptography.hazmat.primitives import serialization
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def rsa_encrypt_b64(public_key, text):
    from cryptography.hazmat.primitives.asymmetric import padding
    return base64.b64encode(public_key.encrypt(_as_bytes(text), padding.PKCS1v15())).decode("ascii")


def rsa_decrypt_b64(private_key, text):
    from cryptography.hazmat.primitives.asymmetric import padding
    try:
        raw = base64.b64decode(_as_bytes(text), validate=True)
    except ValueError as e:
        raise WireError("key_base64", str(e))
    if len(raw) != private_key.key_size // 8:
        raise WireError("key_length", str(len(raw)))
    try:
        return private_key.decrypt(raw, padding.PKCS1v15())
    except ValueError as e:
        raise WireError("key_decrypt", str(e))


# ---- whole exchanges ------------------------------------------------------------

def pack_event_request(public_key, key, app_key, code, params, time_ms, encrypted_key=None):
    """A request frame as the SDK sends it (test tooling)."""
    body = encrypt(key, request_package(app_key, [event_record_fields(code, params, time_ms)]))
    if encrypted_key is None:
        encrypted_key = rsa_encrypt_b64(public_key, key)
    header = [(k, encrypted_key if v is None else v) for k, v in REQUEST_HEADER]
    return frame(socket_request(header, body))


def decode_request_frame(private_key, data):
    """Takes a request frame apart: {"header", "key", "package"}; WireError when it cannot."""
    payload = unframe(data)
    try:
        header, body = decode_socket_request(payload)
    except CodecError as e:
        raise WireError("socket_package", str(e))
    names = [k.decode("utf-8", "replace") for k, _ in header]
    expected = [k for k, _ in REQUEST_HEADER]
    if names != expected:
        raise WireError("header", f"keys {names}")
    values = dict((k.decode(), v.decode("utf-8", "replace")) for k, v in header)
    for k, v in REQUEST_HEADER:
        if v is not None and values[k] != v:
            raise WireError("header", f"{k}={values[k]!r}")
    key = rsa_decrypt_b64(private_key, values["marlet_key"])
    if len(key) != 16:
        raise WireError("key_length", f"package key of {len(key)} bytes")
    plain = decrypt(key, body)
    try:
        package = decode_request_package(plain)
    except CodecError as e:
        raise WireError("request_package", str(e))
    check_package_values(package)
    return {"header": values, "key": key, "package": package}


def check_package_values(package):
    """The fixed values the SDK writes; a difference is a client fault worth seeing."""
    fixed = [("f0", 2), ("f2", b""), ("sdk_version", b"1.1.2.3"), ("f5", b""), ("f6", []), ("f7", b""),
             ("f8", b""), ("f9", b""), ("platform", b"win")]
    for name, value in fixed:
        if package[name] != value:
            raise WireError("package_values", f"{name}={package[name]!r}")
    if len(package["records"]) != 1:
        raise WireError("package_values", f"{len(package['records'])} event records")
    for rec in package["records"]:
        for name, value in [("f0", b""), ("f1", b""), ("f2", b""), ("f4", 0), ("f8", 1), ("f9", 1), ("f10", b"")]:
            if rec[name] != value:
                raise WireError("package_values", f"event {name}={rec[name]!r}")
        if not rec["code"]:
            raise WireError("package_values", "empty event code")
        keys = [k for k, _ in rec["params"]]
        if any(a >= b for a, b in zip(keys, keys[1:])):
            raise WireError("package_values", "parameters not in ascending key order")


def reply_frame(key, result, seq=0, server_time=0):
    packet = reply_packet(response_package_fields(result, b"", server_time), seq)
    return frame(socket_response(0, [], encrypt(key, packet)))


def decode_reply_frame(key, data):
    """The result code of a reply frame (test tooling); raises on anything unreadable."""
    outer = decode_socket_response(data[2:-2] if len(data) >= 4 else b"")
    return decode_reply_packet(decrypt(key, outer["body"]))


def main(argv=None):
    """Test tooling: `pack` writes a request frame, `reply` prints a reply frame's result code."""
    import argparse
    import sys
    from cryptography.hazmat.primitives import serialization
    class UsageParser(argparse.ArgumentParser):
        """A usage error exits 64 (EX_USAGE), the code every tool of the project gives it."""

        def error(self, message):
            self.print_usage(sys.stderr)
            self.exit(64, f"{self.prog}: error: {message}\n")

    p = UsageParser(description=main.__doc__)
    sub = p.add_subparsers(dest="cmd", required=True, parser_class=UsageParser)
    pk = sub.add_parser("pack")
    pk.add_argument("--key-file", required=True, help="the collector's public key (PEM)")
    pk.add_argument("--package-key", default="0123456789ABCDEF")
    pk.add_argument("--app-key", default="0123456789ABCDEF")
    pk.add_argument("--code", required=True)
    pk.add_argument("--time", type=int, default=0)
    pk.add_argument("--param", action="append", default=[], help="KEY=VALUE")
    pk.add_argument("--out", required=True)
    rp = sub.add_parser("reply")
    rp.add_argument("--package-key", default="0123456789ABCDEF")
    rp.add_argument("file")
    args = p.parse_args(argv)
    if args.cmd == "pack":
        with open(args.key_file, "rb") as f:
            public_key = serialization.load_pem_public_key(f.read())
        params = dict(item.partition("=")[::2] for item in args.param)
        data = pack_event_request(public_key, args.package_key, args.app_key, args.code, params, args.time)
        with open(args.out, "wb") as f:
            f.write(data)
        return 0
    with open(args.file, "rb") as f:
        data = f.read()
    try:
        print(decode_reply_frame(args.package_key, data))
    except (WireError, CodecError) as e:
        print(f"undecodable: {e}")
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

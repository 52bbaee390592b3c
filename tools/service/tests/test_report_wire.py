"""The report codec against bytes written out by hand from the wire format's rules."""

import base64
import gzip
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import report_wire as wire  # noqa: E402

from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def s(text):
    return text.encode().hex()


APP_KEY = "0123456789ABCDEF"
TIME = 1700000000000  # 0x0000018BCFE56800

# install_start with {"b": "2", "a": "x&y"}: entries in key order, values as given.
EVENT_FIELDS = h("06 00 16 00 26 00 36 0D" + s("install_start") + "4C"
                 "58 00 02 06 01" + s("a") + "16 03" + s("x&y") + "06 01" + s("b") + "16 01" + s("2") +
                 "6D 00 0C 73 00 00 01 8B CF E5 68 00 80 01 90 01 A6 00")
REQUEST_PACKAGE = h("00 02 16 10" + s(APP_KEY) + "26 00 36 07" + s("1.1.2.3") +
                    "49 00 01 0A") + EVENT_FIELDS + h("0B 56 00 68 0C 76 00 86 00 96 00 A6 03" + s("win"))
# Result -1 in "detail"; the length prefix counts the whole packet.
REPLY_PACKET = h("00 00 00 29 10 02 2C 3C 4C 56 00 66 00 7D 00 00 18"
                 "08 00 01 06 06" + s("detail") + "1D 00 00 09 0A 00 FF 16 00 2C 36 00 0B")


def write(fn, *args):
    w = wire.Writer()
    getattr(w, fn)(*args)
    return w.bytes()


class Encoding(unittest.TestCase):
    CASES = [
        ("int32", (4, 0), "4C", "read_int", (4, True, wire.INT32)),
        ("int32", (4, 300), "41 01 2C", "read_int", (4, True, wire.INT32)),
        ("int32", (0, -1), "00 FF", "read_int", (0, True, wire.INT32)),
        ("int32", (0, 128), "01 00 80", "read_int", (0, True, wire.INT32)),
        ("int32", (2, 70000), "22 00 01 11 70", "read_int", (2, True, wire.INT32)),
        ("int32", (0, -2**31), "02 80 00 00 00", "read_int", (0, True, wire.INT32)),
        ("int64", (7, 2**31), "73 00 00 00 00 80 00 00 00", "read_int", (7, True, wire.INT64)),
        ("int64", (7, 5), "70 05", "read_int", (7, True, wire.INT64)),
        ("int64", (7, -2**63), "73 80 00 00 00 00 00 00 00", "read_int", (7, True, wire.INT64)),
        ("int16", (1, -32768), "11 80 00", "read_int", (1, True, wire.INT16)),
        ("byte", (8, 1), "80 01", "read_int", (8, False, wire.BYTE)),
        ("string", (20, b"ab"), "F6 14 02 61 62", "read_string", (20, True)),
        ("string", (3, b""), "36 00", "read_string", (3, True)),
        ("string", (1, b"x" * 300), "17 00 00 01 2C" + "78" * 300, "read_string", (1, True)),
        ("string", (1, b"y" * 255), "16 FF" + "79" * 255, "read_string", (1, True)),
        ("byte_list", (6, b""), "6D 00 0C", "read_byte_list", (6,)),
        ("byte_list", (1, b"\x01\x02"), "1D 00 00 02 01 02", "read_byte_list", (1,)),
    ]

    def test_golden_bytes_and_read_back(self):
        for fn, args, expected, reader, rargs in self.CASES:
            with self.subTest(fn=fn, args=args[:1] + (str(args[1])[:20],)):
                data = write(fn, *args)
                self.assertEqual(data.hex(" "), h(expected).hex(" "))
                self.assertEqual(getattr(wire.Reader(data), reader)(*rargs), args[1])

    def test_map_of_300_entries_writes_its_count_after_the_head(self):
        pairs = [(b"k%03d" % i, b"v") for i in range(300)]
        data = write("string_map", 0, pairs)
        self.assertEqual(data[:4], h("08 01 01 2C"))
        self.assertEqual(wire.Reader(data).read_string_map(0, True), pairs)

    def test_large_byte_list_length(self):
        data = write("byte_list", 1, b"A" * 288)
        self.assertEqual(data[:5], h("1D 00 01 01 20"))


class Reading(unittest.TestCase):
    def test_narrow_forms_read_as_wider_ones(self):
        for data, expected in [("00 FF", -1), ("0C", 0), ("01 FF 80", -128), ("02 FF FF FF FE", -2)]:
            with self.subTest(data=data):
                self.assertEqual(wire.Reader(h(data)).read_int(0, True, wire.INT64), expected)

    def test_wider_form_than_the_reader_is_a_mismatch(self):
        with self.assertRaisesRegex(wire.CodecError, "read 'Short' type mismatch, tag: 0, get type: 2."):
            wire.Reader(h("02 00 01 00 00")).read_int(0, True, wire.INT16)

    def test_optional_missing_keeps_default_and_required_fails(self):
        for data in ["", "4C", "0B"]:
            with self.subTest(data=data):
                self.assertEqual(wire.Reader(h(data)).read_int(3, False, wire.INT32, 7), 7)
                with self.assertRaisesRegex(wire.CodecError, "require field not exist, tag: 3"):
                    wire.Reader(h(data)).read_int(3, True, wire.INT32)

    def test_zero_is_not_a_string(self):
        with self.assertRaisesRegex(wire.CodecError, "read 'string' type mismatch"):
            wire.Reader(h("0C")).read_string(0, True)

    def test_fields_are_read_in_tag_order(self):
        data = write("string", 3, b"abc") + write("int32", 5, 9)
        r = wire.Reader(data)
        self.assertEqual(r.read_int(5, True, wire.INT32), 9)
        self.assertEqual(r.read_string(3, False, b"dflt"), b"dflt")
        with self.assertRaises(wire.CodecError):
            r.read_string(3, True)

    def test_skipping_maps_structs_and_byte_lists(self):
        cases = {
            "map of two": write("string_map", 1, [(b"a", b"1"), (b"b", b"2")]),
            "nested struct": h("1A 0A 06 01 78 0B 16 00 0B"),
            "byte list": write("byte_list", 1, b"\x0b\x0b\x0b"),
            "long string": write("string", 1, b"z" * 400),
            "float and double": h("14 00 00 00 00 15 00 00 00 00 00 00 00 00"),
        }
        for name, skipped in cases.items():
            with self.subTest(name):
                r = wire.Reader(skipped + write("int32", 2, 7))
                self.assertEqual(r.read_int(2, True, wire.INT32), 7)
                self.assertTrue(r.at_end())

    def test_hostile_lengths_fail_without_allocating(self):
        cases = {
            "negative byte list": ("0D 00 02 FF FF FF FF", "invalid size"),
            "string past 100 MiB": ("07 06 40 00 01", "invalid string size, tag: 0, size: 104857601"),
            "negative string": ("07 FF FF FF FF", "invalid string size"),
            "string past the end": ("07 00 00 10 00 41", "buffer overflow"),
            "negative map count": ("08 00 FF", "invalid map"),
            "huge map count": ("08 02 7F FF FF FF", "buffer overflow|require field"),
            "byte list element not a byte": ("0D 01 00 00", "type mismatch, tag: 0, type: 13, 1"),
            "unknown type": ("0E", "type mismatch"),
        }
        for name, (data, error) in cases.items():
            with self.subTest(name):
                r = wire.Reader(h(data))
                with self.assertRaisesRegex(wire.CodecError, error):
                    t = r.peek_head()[0]
                    if t == wire.BYTES:
                        r.read_byte_list(0)
                    elif t == wire.MAP:
                        r.read_string_map(0, True)
                    else:
                        r.read_string(0, True)

    def test_skip_of_unknown_type_and_deep_nesting_fail(self):
        with self.assertRaisesRegex(wire.CodecError, "skipField with invalid type, type value:14."):
            wire.Reader(h("0E 1C")).read_int(1, True, wire.INT32)
        deep = b"\x1a" * 200 + b"\x0b" * 200 + write("int32", 2, 1)
        with self.assertRaises(wire.CodecError):
            wire.Reader(deep).read_int(2, True, wire.INT32)


class Packages(unittest.TestCase):
    def test_event_record_and_request_package_bytes(self):
        fields = wire.event_record_fields("install_start", {"b": "2", "a": "x&y"}, TIME)
        self.assertEqual(fields.hex(" "), EVENT_FIELDS.hex(" "))
        self.assertEqual(wire.request_package(APP_KEY, [fields]).hex(" "), REQUEST_PACKAGE.hex(" "))

    def test_request_package_decodes(self):
        pkg = wire.decode_request_package(REQUEST_PACKAGE)
        self.assertEqual(pkg["app_key"], APP_KEY.encode())
        self.assertEqual(pkg["sdk_version"], b"1.1.2.3")
        self.assertEqual(pkg["platform"], b"win")
        (rec,) = pkg["records"]
        self.assertEqual(rec["code"], b"install_start")
        self.assertEqual(rec["params"], [(b"a", b"x&y"), (b"b", b"2")])
        self.assertEqual(rec["time"], TIME)

    def test_reply_packet_bytes(self):
        self.assertEqual(wire.reply_packet(wire.response_package_fields(-1)).hex(" "), REPLY_PACKET.hex(" "))
        self.assertEqual(wire.decode_reply_packet(REPLY_PACKET), -1)

    def test_frame(self):
        self.assertEqual(wire.frame(b"abc"), h("00 07 61 62 63 0D 0A"))
        self.assertEqual(wire.unframe(h("00 07 61 62 63 0D 0A")), b"abc")
        for bad, reason in [("00 07 61 62 63 0D", "frame_length"), ("00 06 61 62 0D 0B", "frame_end"),
                            ("00 03 0D", "short_frame"), ("", "short_frame")]:
            with self.subTest(bad):
                with self.assertRaises(wire.WireError) as e:
                    wire.unframe(h(bad))
                self.assertEqual(e.exception.reason, reason)
        with self.assertRaises(ValueError):
            wire.frame(b"x" * 65532)

    def test_padding(self):
        self.assertEqual(wire.pad(b"a" * 32), b"a" * 32 + b"\x10" * 16)
        self.assertEqual(wire.pad(b"a" * 31), b"a" * 31 + b"\x01")
        for bad in [b"", b"a" * 15 + b"\x00", b"a" * 14 + b"\x01\x02", b"a" * 15 + b"\x11"]:
            with self.subTest(bad=bad):
                with self.assertRaises(wire.WireError):
                    wire.unpad(bad)


class RequestFrames(unittest.TestCase):
    """A request frame put together here with the crypto library alone, then taken apart."""

    @classmethod
    def setUpClass(cls):
        cls.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)

    def golden_frame(self, package_key=b"0123456789ABCDEF", plain=REQUEST_PACKAGE, header_order=None,
                     rsa_key=None, rsa_text=None):
        marlet_key = base64.b64encode((rsa_key or self.key).public_key().encrypt(rsa_text or package_key,
                                                                                 padding.PKCS1v15()))
        self.assertEqual(len(marlet_key), 172)
        padded = gzip.compress(plain)
        n = 16 - len(padded) % 16
        padded += bytes([n]) * n
        enc = Cipher(algorithms.AES(package_key), modes.CBC(package_key)).encryptor()
        body = enc.update(padded) + enc.finalize()
        header = [(b"sdk_platform", b"2"), (b"encr_type", b"rsapost"), (b"version", b"v2"),
                  (b"cmd", b"request_v2"), (b"marlet_key", marlet_key), (b"orbo_version", b"3.0"),
                  (b"TYPE_COMPRESS", b"2")]
        if header_order:
            header = [header[i] for i in header_order]
        payload = bytes([0x08, 0x00, len(header)])
        for k, v in header:
            payload += bytes([0x06, len(k)]) + k + bytes([0x16, len(v)]) + v
        payload += h("1D 00 01") + len(body).to_bytes(2, "big") + body
        return (len(payload) + 4).to_bytes(2, "big") + payload + b"\r\n"

    def test_golden_frame_decodes(self):
        got = wire.decode_request_frame(self.key, self.golden_frame())
        self.assertEqual(got["key"], b"0123456789ABCDEF")
        self.assertEqual(got["header"]["cmd"], "request_v2")
        self.assertEqual(got["package"]["records"][0]["code"], b"install_start")

    def test_encoder_round_trip(self):
        frame = wire.pack_event_request(self.key.public_key(), "FEDCBA9876543210", APP_KEY, "e",
                                        {"log_id": "7"}, 5)
        got = wire.decode_request_frame(self.key, frame)
        self.assertEqual(got["package"]["records"][0]["params"], [(b"log_id", b"7")])

    def test_broken_frames_are_rejected_with_a_reason(self):
        other = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        good = self.golden_frame()
        cases = {
            "length": (good[:-3] + b"\r\n", "frame_length"),
            "no crlf": (good[:-2] + b"\n\n", "frame_end"),
            "wrong rsa key": (self.golden_frame(rsa_key=other), "key_decrypt"),
            "header order": (self.golden_frame(header_order=[1, 0, 2, 3, 4, 5, 6]), "header"),
            "header missing": (self.golden_frame(header_order=[0, 1, 2, 3, 4, 5]), "header"),
            "short key": (self.golden_frame(rsa_text=b"0123456789ABCDE"), "key_length"),
            "body under another key": (self.golden_frame(rsa_text=b"FEDCBA9876543210"), "padding|gzip"),
            "not a package": (self.golden_frame(plain=b"\x0c"), "request_package"),
            "other sdk version": (self.golden_frame(plain=REQUEST_PACKAGE.replace(b"1.1.2.3", b"1.1.2.4")),
                                  "package_values"),
            "keys out of order": (self.golden_frame(plain=REQUEST_PACKAGE.replace(b"\x06\x01b", b"\x06\x01A")),
                                  "package_values"),
            "tag 9 not 1": (self.golden_frame(plain=REQUEST_PACKAGE.replace(b"\x90\x01", b"\x90\x02")),
                            "package_values"),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(name):
                with self.assertRaises(wire.WireError) as e:
                    wire.decode_request_frame(self.key, data)
                self.assertRegex(e.exception.reason, f"^({reason})$")

    def test_mutated_frames_fail_cleanly(self):
        rng = random.Random(2024)
        good = bytearray(self.golden_frame()[2:-2])
        plain = bytearray(REQUEST_PACKAGE)
        for i in range(1500):
            for base, fn in ((good, lambda d: wire.decode_request_frame(self.key, wire.frame(d))),
                             (plain, wire.decode_request_package), (bytearray(REPLY_PACKET), wire.decode_reply_packet)):
                d = bytearray(base)
                for _ in range(rng.randint(1, 4)):
                    op = rng.randrange(3)
                    p = rng.randrange(len(d)) if d else 0
                    if op == 0 and d:
                        d[p] = rng.randrange(256)
                    elif op == 1:
                        del d[p:p + rng.randint(1, 8)]
                    else:
                        d[p:p] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
                try:
                    fn(bytes(d))
                except (wire.WireError, wire.CodecError):
                    pass


if __name__ == "__main__":
    unittest.main()

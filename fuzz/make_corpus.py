#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers into fuzz/corpus/<fuzzer>/, from the cases the unit tests
check and from the published test vectors. Run it from anywhere: python3 fuzz/make_corpus.py
It needs the openssl command (to sign the sample manifests) and the published vectors of tests/vectors/.
The files are small; libFuzzer grows its own corpus from them in a scratch folder (make fuzz).

Beside what it writes, a corpus folder may hold inputs kept by hand, such as a fuzzer's finding kept as
a seed. corpus/generated.txt lists what the last run wrote; a new run rewrites those files, removes
the ones it no longer writes and leaves every other file alone. It stops, writing nothing, when a
seed it would write has the name of a kept file."""

import base64
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "tests", "vectors")
OUT = os.path.join(HERE, "corpus")
GENERATED = os.path.join(OUT, "generated.txt")

SEEDS = {}   # "fuzzer/name": bytes, everything this run writes


def write(fuzzer, name, data):
    key = fuzzer + "/" + name
    if key in SEEDS:
        raise SystemExit("make_corpus.py: two seeds named " + key)
    SEEDS[key] = data


# ---- fuzz_datagram: the input language of datagram_driver.h ----------------------------------------

OPEN_ROOM, JOIN_ROOM, QUICK_MATCH, LEAVE, GET_MANIFEST, RESUME_PAIR = 1, 2, 3, 4, 5, 6
# RESUME_PAIR's session and side ride in the code byte: bits 4 and 5 pick the session (0, a fixed one,
# the first pair's, the last pair's), bits 6 and 7 the side (0, 1, 0, 2).
SESSION_NONE, SESSION_FIXED, SESSION_FIRST_PAIR = 0x00, 0x10, 0x20
SIDE0, SIDE1, SIDE_BAD = 0x00, 0x40, 0xc0
TOKEN0, TOKEN1, TOKEN2, TOKENMAX = 0, 1, 2, 3          # token choices: 0, 1, 2, 0xffffffff
LEN160, LEN159, LEN12, LEN200, LEN1400, LEN1401, LEN1232, LEN1231 = range(8)
CODE_LAST, CODE_SMALL, CODE_SEVEN, CODE_EMPTY = 7, 4, 5, 6


def options(relay=True, verbose=False, rate=2, manifest=0, two_waiting=False, one_pair=False):
    """rate: 0 1024, 1 1400, 2 65536, 3 2^32-1; manifest: 0 none, 1 one byte, 2 1000, 3 1218 bytes."""
    return bytes([(0 if relay else 1) | (2 if verbose else 0) | rate << 2 | manifest << 4 |
                  (0x40 if two_waiting else 0) | (0x80 if one_pair else 0)])


def request(sender, type_, token=TOKEN1, length=LEN160, build=0, version2=False, name=0, code=CODE_LAST):
    """name: 0 "player <n>", 1 control and high bytes without a NUL, 2 empty."""
    flags = length | build << 3 | (0x20 if version2 else 0) | (0x40 if name == 1 else 0) | (0x80 if name == 2 else 0)
    return bytes([0x20 | token << 3 | sender, type_, flags, code])


def raw(sender, data):
    return bytes([sender, len(data) & 0xff, len(data) >> 8]) + data


def short(sender, data):
    return bytes([0xe0 | sender, len(data)]) + data


def game(sender, choice):
    """choice < 234: 6 * choice + 1 bytes; 234 and up: the edge lengths of datagram_driver.cpp."""
    return bytes([0x40 | sender, choice])


def clock(units):
    return bytes([0x60, units])


def tick(units):
    return bytes([0x80, units])


def sends_fail_toggle():
    """From here on every send fails, or works again."""
    return bytes([0x60 | 3 << 3, 0])


def randomness(data):
    return bytes([0xa0, len(data)]) + data


def repeat(sender):
    return bytes([0xc0 | sender])


SECOND, HALF, ONE_NS = 80, 40, 1     # clock units: 25 ms per two, bit 0 one nanosecond


def wire_request(type_, token, version=1, length=160, code=b"", name=b"raw"):
    r = bytearray(max(length, 160))
    r[0:4] = b"ZQRP"
    r[4], r[5] = type_, version
    r[8:12] = token.to_bytes(4, "little")
    r[12:16] = (7).to_bytes(4, "little")
    r[16:24] = (9).to_bytes(8, "little")
    r[44:44 + len(code)] = code
    r[52:52 + len(name)] = name
    return bytes(r[:length])


def datagram_corpus():
    pair_v4_v6 = request(0, OPEN_ROOM) + request(3, JOIN_ROOM, TOKEN2)
    cases = {
        "room_join_relay_leave": options() + request(0, OPEN_ROOM) + request(0, OPEN_ROOM) + pair_v4_v6[4:] +
            game(0, 10) + game(3, 20) + short(3, b"ZQRP1234567") + request(3, LEAVE, TOKEN2) + game(0, 5) + tick(SECOND),
        "join_small_letters_and_bad_codes": options() + request(1, OPEN_ROOM, build=1) + request(2, JOIN_ROOM, code=CODE_SEVEN, build=1) +
            request(2, JOIN_ROOM, code=CODE_EMPTY, build=1) + request(2, JOIN_ROOM, code=CODE_LAST | 8, build=1) +
            request(2, JOIN_ROOM, build=2) + request(2, JOIN_ROOM, code=CODE_SMALL, build=1),
        "join_own_room_withdraws_it": options() + request(0, OPEN_ROOM) + request(0, JOIN_ROOM),
        "quick_match_positions_and_partner": options() + request(0, QUICK_MATCH, build=0) + clock(1) +
            request(1, QUICK_MATCH, build=1) + clock(1) + request(2, QUICK_MATCH, build=2) + clock(1) +
            request(3, QUICK_MATCH, build=3) + request(4, QUICK_MATCH, build=3) + request(4, QUICK_MATCH, TOKEN2, build=0) +
            request(3, QUICK_MATCH, build=3),
        "quick_match_from_a_room_gives_it_up": options() + request(0, OPEN_ROOM) + request(0, QUICK_MATCH) + request(1, JOIN_ROOM),
        "full_waiting_table_with_partner": options(two_waiting=True) + request(0, QUICK_MATCH) + request(1, OPEN_ROOM) +
            request(2, QUICK_MATCH) + request(1, LEAVE) + request(2, QUICK_MATCH),
        "full_pair_table_keeps_the_room": options(one_pair=True) + request(0, OPEN_ROOM) + request(1, OPEN_ROOM) +
            request(3, JOIN_ROOM, TOKEN2, code=0) + request(4, JOIN_ROOM, TOKEN2, code=1) + request(4, JOIN_ROOM, TOKEN2, code=0),
        "loop_answers_version_and_manifest": options(manifest=3) + raw(0, wire_request(1, 5, version=2, length=12)) +
            request(0, GET_MANIFEST, TOKEN0, LEN1231) + request(0, GET_MANIFEST, TOKEN0, LEN1232) +
            request(1, 9) + request(1, 9, version2=True) + request(2, OPEN_ROOM, length=LEN159) + request(2, OPEN_ROOM, TOKEN0) +
            request(2, GET_MANIFEST, length=LEN1400) + request(2, OPEN_ROOM, length=LEN1401),
        "no_manifest_is_an_error": options(manifest=0) + request(0, GET_MANIFEST, length=LEN1232),
        "small_manifests": options(manifest=1) + request(0, GET_MANIFEST, length=LEN1232) + request(0, GET_MANIFEST, TOKENMAX, LEN1400),
        "no_relay_goes_idle": options(relay=False) + pair_v4_v6 + game(0, 10) + game(3, 10) + tick(SECOND) +
            request(0, OPEN_ROOM) + tick(2 * SECOND) + tick(2 * SECOND + ONE_NS) + game(0, 1),
        "rate_1024_never_relays_1400": options(rate=0) + pair_v4_v6 + game(0, 234) + game(0, 100) + game(0, 100) +
            clock(HALF) + game(0, 100) + clock(SECOND) + game(3, 233),
        "burst_up_to_the_rate": options(rate=2) + pair_v4_v6 + b"".join(game(0, 233) for _ in range(48)) +
            clock(ONE_NS) + game(0, 233) + clock(HALF) + b"".join(game(0, 233) for _ in range(24)),
        "unlimited_rate": options(rate=3) + pair_v4_v6 + game(3, 234) + game(0, 235) + game(0, 236) + game(0, 237),
        "expiry_and_new_code": options() + request(0, OPEN_ROOM) + tick(SECOND) + tick(HALF + ONE_NS) +
            request(1, JOIN_ROOM) + request(0, OPEN_ROOM) + tick(SECOND + ONE_NS),
        "pair_expiry_strictly_after": options() + pair_v4_v6 + tick(2 * SECOND) + game(0, 3) + tick(2 * SECOND + ONE_NS) + game(0, 3),
        "new_token_at_a_paired_address": options() + pair_v4_v6 + request(0, QUICK_MATCH, TOKEN2) + game(3, 4) +
            request(3, QUICK_MATCH, TOKEN2),
        "paired_game_repeats_and_unknown_type": options() + pair_v4_v6 + request(3, JOIN_ROOM, TOKEN2) + request(0, 9) +
            request(0, OPEN_ROOM) + request(3, LEAVE, TOKEN2) + request(0, QUICK_MATCH) + request(1, QUICK_MATCH),
        "unknown_type_costs_the_entry": options() + request(0, QUICK_MATCH) + request(0, 9) + request(0, 0) + request(0, 255),
        "leave_from_nobody": options() + request(5, LEAVE) + request(0, LEAVE, TOKENMAX),
        "ipv6_scope_is_the_same_peer": options() + request(3, OPEN_ROOM) + request(5, OPEN_ROOM) + request(6, OPEN_ROOM) +
            request(0, JOIN_ROOM, code=0) + game(5, 7) + game(3, 7) + game(6, 7),
        "colliding_room_codes_are_drawn_again": options() + randomness(bytes(6)) + request(0, OPEN_ROOM) +
            randomness(bytes(6) + bytes([1] * 6)) + request(1, OPEN_ROOM) + randomness(bytes(4)) + request(2, JOIN_ROOM, code=0),
        "zero_session_is_drawn_again": options() + request(0, OPEN_ROOM) + randomness(bytes(8)) + request(1, JOIN_ROOM),
        "names_cleaned": options(verbose=True) + request(0, OPEN_ROOM, name=1) + request(1, JOIN_ROOM, name=2) + request(0, 9),
        # The long datagrams as game datagrams and a built request, which take a few bytes each: the seed
        # stays within the fuzzers' input length (the Makefile's max_len).
        "raw_edges": options() + raw(0, b"") + game(0, 235) + game(0, 234) + short(0, b"ZQRP") +
            raw(1, wire_request(OPEN_ROOM, 77, name=b"\x01\x7fabc")) + raw(2, wire_request(JOIN_ROOM, 78, code=b"abcdef")) +
            raw(1, wire_request(LEAVE, 77)) + repeat(4) + request(0, QUICK_MATCH, TOKEN1, LEN1400),
        "failing_sends_change_nothing_else": options(verbose=True) + pair_v4_v6 + sends_fail_toggle() + game(0, 9) +
            request(3, JOIN_ROOM, TOKEN2) + request(1, 9) + request(1, OPEN_ROOM) + request(2, JOIN_ROOM) +
            sends_fail_toggle() + game(3, 9) + request(2, JOIN_ROOM),
        "raw_request_repeated_from_all": options() + raw(0, wire_request(QUICK_MATCH, 5)) + b"".join(repeat(s) for s in range(8)),
"resume_two_asks_make_the_pair_again": options(verbose=True) + request(0, RESUME_PAIR, code=CODE_LAST | SESSION_FIXED) +
            request(0, RESUME_PAIR, code=CODE_LAST | SESSION_FIXED) +
            request(3, RESUME_PAIR, TOKEN2, code=CODE_LAST | SESSION_FIXED | SIDE1) + game(0, 10) + game(3, 10) +
            request(3, RESUME_PAIR, TOKEN2, code=CODE_LAST | SESSION_FIXED | SIDE1) + request(0, LEAVE),
        "resume_asks_apart_bad_and_expired": options(verbose=True) + request(0, RESUME_PAIR, code=CODE_LAST) +
            request(1, RESUME_PAIR, code=CODE_LAST | SESSION_FIXED | SIDE_BAD) + request(1, RESUME_PAIR, code=CODE_LAST | SESSION_FIXED) +
            request(2, RESUME_PAIR, TOKEN2, code=CODE_LAST | SESSION_FIXED) + request(4, RESUME_PAIR, code=CODE_EMPTY | SESSION_FIXED | SIDE1) +
            tick(SECOND) + tick(SECOND + ONE_NS) + request(3, RESUME_PAIR, TOKEN2, code=CODE_LAST | SESSION_FIXED | SIDE1),
        "resume_beside_a_live_pair": options(verbose=True) + pair_v4_v6 + request(1, RESUME_PAIR, code=CODE_LAST | SESSION_FIRST_PAIR) +
            request(2, RESUME_PAIR, TOKEN2, code=CODE_LAST | SESSION_FIRST_PAIR | SIDE1) + game(1, 3) + game(0, 3) +
            request(0, RESUME_PAIR, code=CODE_LAST | SESSION_FIRST_PAIR) + request(1, OPEN_ROOM),
        "verbose_pairing_and_expiry": options(verbose=True) + pair_v4_v6 + request(1, QUICK_MATCH) + request(2, QUICK_MATCH) +
            tick(SECOND) + tick(2 * SECOND + ONE_NS) + request(4, OPEN_ROOM) + tick(SECOND + ONE_NS),
        # With the limits per source: two sources of two rooms each fill the table; a third source's room
        # takes the place of the first one's oldest, whose repeat is refused; a fourth source's request
        # takes the place of the second one's oldest.
        "fair_share_of_a_full_waiting_table": options(verbose=True) + request(0, OPEN_ROOM) + request(1, OPEN_ROOM) +
            request(3, OPEN_ROOM) + request(4, OPEN_ROOM) + request(2, OPEN_ROOM) + request(0, OPEN_ROOM) +
            request(7, QUICK_MATCH) + request(3, OPEN_ROOM),
        # A pair of two ports of 127.0.0.1 and one of it with ::1 fill the pair table; 127.0.0.2 and
        # 127.0.0.3 then pair, ending the first pair, whose games are then in no pair.
        "fair_share_of_a_full_pair_table": options(verbose=True) + request(0, OPEN_ROOM) + request(1, JOIN_ROOM, code=0) +
            request(6, OPEN_ROOM) + request(3, JOIN_ROOM, TOKEN2, code=0) + game(3, 10) + request(2, OPEN_ROOM) +
            request(7, JOIN_ROOM, TOKEN2, code=0) + game(0, 10) + game(6, 10) + request(1, 9),
        # With the limits per source (one quick-match pair a minute): 127.0.0.1 is paired, queues again
        # and is held back, so that the next two pair with each other; a minute on, its repeat lets it
        # in again and it meets the next one.
        "quick_match_held_back_after_its_pair": options(verbose=True) + request(0, QUICK_MATCH) + request(2, QUICK_MATCH) +
            request(0, QUICK_MATCH, TOKEN2) + request(3, QUICK_MATCH) + request(7, QUICK_MATCH) +
            b"".join(clock(254) for _ in range(19)) + request(0, QUICK_MATCH, TOKEN2) + request(4, QUICK_MATCH) +
            request(0, QUICK_MATCH, TOKEN2),
    }
    for name, data in cases.items():
        write("fuzz_datagram", name, data)


# ---- fuzz_signer: a length byte, the public-key text, the file ----------------------------------------

RFC_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
RFC_PK = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
RFC_EMPTY_SIG = ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
                 "f0595bbe24655141438e7a100b")


def openssl_sign(body):
    """The Ed25519 signature of body under RFC_SEED, as 128 lowercase digits, made by the openssl command."""
    der = bytes.fromhex("302e020100300506032b657004220420") + RFC_SEED
    with tempfile.TemporaryDirectory() as d:
        key, msg = os.path.join(d, "key.pem"), os.path.join(d, "body")
        with open(key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PRIVATE KEY-----\n")
        with open(msg, "wb") as f:
            f.write(body)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg],
                             check=True, capture_output=True).stdout
    return sig.hex()


def signer_input(pk_text, file):
    pk = pk_text.encode() if isinstance(pk_text, str) else pk_text
    return bytes([len(pk)]) + pk + file


def signer_corpus():
    body = b"version 1.2.0\nurl https://downloads.example/zan/game-1.2.0.zip\nsha256 00ff\n"
    sig = openssl_sign(body)
    line = b"signature " + sig.encode()
    key = RFC_SEED.hex().encode()
    cases = {
        "good": (RFC_PK, body + line + b"\n"),
        "good_uppercase_key_and_digits": (RFC_PK.upper(), body + b"signature " + sig.upper().encode() + b"\n"),
        "good_crlf_after_digits": (RFC_PK, body + line + b"\r\n"),
        "good_no_line_feed_at_end": (RFC_PK, body + line),
        "good_empty_body": (RFC_PK, b"signature " + RFC_EMPTY_SIG.encode() + b"\n"),
        "two_signature_lines": (RFC_PK, body + line + b"\n" + b"signature " + b"0" * 128 + b"\n"),
        "lookalike_lines": (RFC_PK, b"signature\n Signature x\nSignature \n\tsignature \nx signature \n" + line + b"\n"),
        "digits_127": (RFC_PK, body + line[:-1] + b"\n"),
        "digits_129": (RFC_PK, body + line + b"0\n"),
        "space_after_digits": (RFC_PK, body + line + b" \n"),
        "changed_body_byte": (RFC_PK, body.replace(b"1.2.0", b"1.2.1", 1) + line + b"\n"),
        "no_signature_line": (RFC_PK, body),
        "short_data": (RFC_PK, b"signatur"),
        "key_63_digits": (RFC_PK[:63], body + line + b"\n"),
        "key_65_digits": (RFC_PK + "0", body + line + b"\n"),
        "key_with_newline": (RFC_PK + "\n", body + line + b"\n"),
        "file_1100": (RFC_PK, b"x" * (1100 - len(body) - len(line) - 1) + b"\n" + body + line),
        "file_1101": (RFC_PK, b"x" * 1101),
        "keyfile_lowercase": (RFC_PK, key + b"\n"),
        "keyfile_uppercase": (RFC_PK, key.upper() + b"\n"),
        "keyfile_no_newline": (RFC_PK, key),
        "keyfile_crlf_and_more_lines": (RFC_PK, key + b"\r\nsecond line\n"),
        "keyfile_zero_after": (RFC_PK, key + b"\x00rest"),
        "keyfile_63_digits": (RFC_PK, key[:63] + b"\n"),
        "keyfile_65_digits": (RFC_PK, key + b"0\n"),
        "keyfile_space_after": (RFC_PK, key + b" \n"),
        "keyfile_tab_after": (RFC_PK, key + b"\t\n"),
        "keyfile_199": (RFC_PK, key + b"\n" + b"#" * (199 - 65)),
        "keyfile_200": (RFC_PK, key + b"\n" + b"#" * (200 - 65)),
        "ticketkey_good": (RFC_PK, b"1f2e3d4c " + key + b"\n"),
        "ticketkey_crlf": (RFC_PK, b"1f2e3d4c " + key + b"\r\n\n"),
        "ticketkey_uppercase": (RFC_PK, b"1F2E3D4C " + key.upper() + b"\r\n"),
        "ticketkey_id_zero": (RFC_PK, b"00000000 " + key + b"\n"),
        "ticketkey_second_line": (RFC_PK, b"1f2e3d4c " + key + b"\n1f2e3d4d " + key + b"\n"),
    }
    for name, (pk, file) in cases.items():
        write("fuzz_signer", name, signer_input(pk, file))


# ---- fuzz_verify: mode 0 (signature, key, message) or 1 (seed, mutations, message) -------------------

def verify_corpus():
    with open(os.path.join(TESTDATA, "ed25519_vectors.json")) as f:
        vectors = json.load(f)["vectors"]
    # Every kind of edge case once: the first vector of each note (the notes name the case), so that
    # good and bad, small-order and non-canonical keys, R and S at their limits are all represented.
    seen = set()
    for v in vectors:
        kind = v["note"].split("(")[0].split("]")[0]
        if kind in seen:
            continue
        seen.add(kind)
        data = bytes([0]) + bytes.fromhex(v["sig"]) + bytes.fromhex(v["pk"]) + bytes.fromhex(v["msg"])
        write("fuzz_verify", "vector_" + v["source"] + "_" + v["id"].replace(" ", "_"), data)
    with open(os.path.join(TESTDATA, "rfc8032_ed25519.json")) as f:
        rfc = json.load(f)["vectors"]
    for v in rfc:
        if len(v["msg"]) > 512:
            continue
        name = v["name"].replace(" ", "_").replace("(", "").replace(")", "")
        write("fuzz_verify", "rfc_sign_" + name, bytes([1]) + bytes.fromhex(v["seed"]) + bytes.fromhex(v["msg"]))
        # One mutation of each kind: (what, where, value).
        for what in range(8):
            data = bytes([1 | 1 << 1]) + bytes.fromhex(v["seed"]) + bytes([what, 33, 5]) + bytes.fromhex(v["msg"])
            write("fuzz_verify", "rfc_mutate%d_%s" % (what, name), data)


# ---- fuzz_client: the steps of fuzz_client.cpp ------------------------------------------------------

def client_corpus():
    def t(n):  # the clock n times 10 ms on, and a tick
        return bytes([0, n])
    open_, join, quick = bytes([2, 0, 0]), bytes([2, 0, 1]), bytes([2, 0, 2])
    cancel, manifest, probe, send = bytes([2, 3]), bytes([2, 4]), bytes([2, 5]), bytes([2, 6, 10])
    wait = bytes([3, 0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 0, 0, 1])   # WAITING for room "BCDEFG"

    def match(side, relay):  # MATCHED with a session, the public endpoint's port, an IPv4 local endpoint
        return bytes([3, 1, side, relay, 1, 1, 1])

    def error(code, text, token):  # code: index of 1, 3, 4, 5, 6; text: 1 "unknown request"; token: whose
        return bytes([3, 2, code, text, token])
    punch_mine = bytes([4, 2, 5, 6, 7, 8])              # echoes this side's nonce, from the public endpoint
    punch_other = bytes([4, 0, 5, 6, 7, 8, 9, 9, 9, 9])  # echoes another nonce
    keep_direct, keep_relay, bye = bytes([5, 0]), bytes([5, 8]), bytes([5, 1])
    data_direct, data_relay, events = bytes([5, 2]), bytes([5, 10]), bytes([6])
    seeds = {
        "room_direct_data_bye": b"\0" + open_ + wait + match(0, 1) + punch_mine + send + data_direct + keep_direct
        + t(60) + events + bye + events,
        "quick_relay_after_timeout": b"\0" + quick + wait + match(1, 1) + punch_other + t(100) + t(100) + t(120)
        + send + data_relay + events + t(200) + t(255) + events,
        "forced_relay_pair_ended": b"\1" + join + match(1, 1) + punch_mine + keep_relay + send + error(3, 1, 0) + events,
        "no_relay_no_path": b"\0" + open_ + match(0, 0) + t(255) + t(100) + events,
        "direct_goes_silent": b"\0" + open_ + match(0, 1) + punch_mine + t(100) + t(100) + keep_relay + events
        + t(255) + t(255) + t(255) + events,
        "full_then_refused": b"\0" + quick + error(2, 0, 0) + t(100) + t(150) + error(0, 0, 0) + events,
        "manifest_and_probe": b"\0" + manifest + probe + t(30) + error(4, 0, 1) + error(3, 0, 2) + events
        + bytes([1, 0, 40]) + bytes(240),
        "raw_datagrams": b"\0" + open_ + bytes([1, 0, 3]) + b"ZQRP\x11\x01\0\0" + bytes(10) + bytes([1, 1, 4, 3])
        + bytes(23) + bytes([1, 3, 1, 2, 3, 4, 5, 6]),
        "cancel_and_again": b"\0" + open_ + match(0, 1) + punch_mine + cancel + quick + match(1, 1) + punch_mine + events,
    }
    for name, data in seeds.items():
        write("fuzz_client", name, data)


def previously_written():
    """The files the last run wrote, as "fuzzer/name"; none when there is no list yet."""
    if not os.path.exists(GENERATED):
        return set()
    with open(GENERATED) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def save(before):
    """Writes SEEDS, removes what `before` lists and this run no longer writes, and lists SEEDS."""
    clashes = [k for k in sorted(SEEDS) if k not in before and os.path.lexists(os.path.join(OUT, k))]
    if before and clashes:
        raise SystemExit("make_corpus.py: a seed would replace a kept file: " + ", ".join(clashes))
    for key in sorted(before - SEEDS.keys()):
        path = os.path.join(OUT, key)
        if os.path.isfile(path):
            os.remove(path)
    for key, data in SEEDS.items():
        os.makedirs(os.path.dirname(os.path.join(OUT, key)), exist_ok=True)
        with open(os.path.join(OUT, key), "wb") as f:
            f.write(data)
    with open(GENERATED, "w") as f:
        f.write("# Written by make_corpus.py: the seeds it writes. Every other file of corpus/ is kept by hand.\n")
        for key in sorted(SEEDS):
            f.write(key + "\n")


def main():
    datagram_corpus()
    signer_corpus()
    verify_corpus()
    client_corpus()
    save(previously_written())
    # The differential fuzzer speaks the datagram fuzzer's language and starts from its seeds.
    link = os.path.join(OUT, "fuzz_differential")
    if not os.path.islink(link):
        os.symlink("fuzz_datagram", link)
    for fuzzer in sorted(os.listdir(OUT)):
        folder = os.path.join(OUT, fuzzer)
        if not os.path.isdir(folder) or os.path.islink(folder):
            continue
        files = os.listdir(folder)
        kept = [n for n in files if fuzzer + "/" + n not in SEEDS]
        print("%s: %d files, %d of them kept by hand" % (fuzzer, len(files), len(kept)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

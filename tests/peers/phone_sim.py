#!/usr/bin/python3
"""A stand-in for the phone app's side of pairing and of end-to-end sessions, written
from the protocol description with python3-cryptography alone (none of the desktop's
code). It reads one JSON request a line on standard input and answers one JSON line:
{"ok": true, ...} or {"ok": false, "error": "..."}. The protocol labels come from the
test in the first request ("init"), so both sides are checked against the same values.

Requests (besides "init"):
  keys          make the identity and key-agreement key pairs ("same": one key for both)
  offer         the version-2 "phone_key.offer" payload with its proof of possession
  legacy_offer  the version-1 offer (no "v"), signed over the legacy proof text
  hello         take the desktop's hello: answers the "pairing.reveal" payload, the
                session id and pairing code, and derives the epoch-0 root key
  confirm       the "pairing.confirm" payload for the revealed session
  open          open a desktop envelope (or a relay frame carrying one)
  seal          seal a phone-to-desktop envelope (type, ch, plaintext; optional epoch, ctr)
  adopt         take a session the desktop already holds: its id, epoch and root keys
                (hex by epoch), so texts can be sealed and opened without pairing first
  open_list     time reading a jobs list (json.loads) and opening its sealed fields (the
                prompt the phone sealed, the texts the desktop sealed) with the adopted
                session: answers the seconds and how many fields opened
  rekey         answer an opened "e2e.rekey" plaintext: the sealed "e2e.rekey.ack"
  hkdf          HKDF-SHA-256 of hex inputs, as an oracle
  canonical     Python's json.dumps(sort_keys=True, separators=(',',':'), ensure_ascii=False)
                of a value (or of a JSON text, read by Python), and its SHA-256, as an oracle
  sign          sign a text with the identity key (standard base64 of the DER signature)
  join          join a relay as this phone (python3-websockets), frames kept in arrival order
  recv          the next frame the relay delivered (opened when it is an envelope for this
                phone's session)
  send          write a frame (an object or a text) to the relay
  approve       answer an opened "approval.request": "approval.response" sealed for the
                desktop, with a proof signed by the identity key unless a fault is chosen
                (missing, malformed, other_key, bad_signature)
"""
import asyncio
import queue
import threading
import base64
import hashlib
import json
import os
import sys
import time

import websockets

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABELS = {}
STATE = {}


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    data = base64.b64decode(text, validate=True)
    if b64(data) != text:
        raise ValueError("not canonical base64")
    return data


def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def load_point(text):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64(text.strip()))


def fingerprint(point_bytes):
    hexed = hashlib.sha256(point_bytes).hexdigest()[:20].upper()
    return "-".join(hexed[i:i + 4] for i in range(0, 20, 4))


def hkdf(salt, ikm, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def sign(key, text):
    return b64(key.sign(text.encode("utf-8"), ec.ECDSA(hashes.SHA256())))


def message_key(rk, sid, epoch, direction):
    info = "%s key\nsid=%s\nepoch=%d\ndir=%s" % (LABELS["e2e"], sid, epoch, direction)
    return hkdf(bytes(32), rk, info.encode("ascii"))


def aad(h):
    return ("%s\nsid=%s\nep=%d\ndir=%s\nch=%s\nty=%s\nref=%s\nctr=%d" % (
        LABELS["e2e"], h["sid"], h["ep"], h["dir"], h["ch"], h["ty"], h["ref"], h["ctr"])).encode("ascii")


def wire(h, nonce, ct):
    return ('{"v":2,"sid":"%s","ep":%d,"dir":"%s","ch":"%s","ty":"%s","ref":"%s","ctr":%d,"n":"%s","ct":"%s"}' % (
        h["sid"], h["ep"], h["dir"], h["ch"], h["ty"], h["ref"], h["ctr"], b64(nonce), b64(ct)))


def op_init(req):
    LABELS.update(req["labels"])
    return {}


def op_keys(req):
    identity = ec.generate_private_key(ec.SECP256R1())
    agreement = identity if req.get("same") else ec.generate_private_key(ec.SECP256R1())
    STATE.update(identity=identity, agreement=agreement)
    return {"public_key": b64(point(identity)), "ka_public_key": b64(point(agreement)),
            "key_id": fingerprint(point(identity))}


def op_offer(req):
    STATE["phone_nonce"] = os.urandom(32)
    STATE["phone_device_id"] = req["phone_device_id"]
    STATE["label"] = req["label"]
    commit = req.get("commit") or hashlib.sha256(STATE["phone_nonce"]).hexdigest()
    identity, agreement = STATE["identity"], STATE["agreement"]
    text = "\n".join([LABELS["offer"], "key=" + fingerprint(point(identity)), "ka_key=" + fingerprint(point(agreement)),
                      "phone_device_id=" + req["phone_device_id"], "label=" + req["label"], "commit=" + commit])
    payload = {"v": 2, "public_key": b64(point(identity)), "ka_public_key": b64(point(agreement)),
               "phone_device_id": req["phone_device_id"], "label": req["label"], "commit": commit,
               "pop": sign(identity, text)}
    return {"payload": payload}


def op_legacy_offer(req):
    identity = STATE["identity"]
    text = "\n".join([LABELS["legacy"], "key=" + fingerprint(point(identity)), "label=" + req["signed_label"]])
    payload = {"public_key": b64(point(identity)), "pop": sign(identity, text)}
    if "label" in req:
        payload["label"] = req["label"]
    return {"payload": payload}


def op_hello(req):
    hello = req["payload"]
    identity, agreement = STATE["identity"], STATE["agreement"]
    if hello["phone_key_id"] != fingerprint(point(identity)):
        raise ValueError("the hello names another key")
    desktop_key = hello["identity_public_key"]
    phone_nonce = STATE["phone_nonce"]
    transcript = "\n".join([LABELS["pairing"], "phone_key=" + b64(point(identity)), "phone_ka_key=" + b64(point(agreement)),
                            "phone_device_id=" + STATE["phone_device_id"], "label=" + STATE["label"],
                            "desktop_key=" + desktop_key, "desktop_id=" + hello["desktop_id"],
                            "phone_nonce=" + phone_nonce.hex(), "desktop_nonce=" + hello["desktop_nonce"]])
    digest = hashlib.sha256(transcript.encode("utf-8")).digest()
    sid = digest[:16].hex()
    code = "-".join(digest[:10].hex().upper()[i:i + 4] for i in range(0, 20, 4))
    shared = agreement.exchange(ec.ECDH(), load_point(desktop_key))
    info = "%s root\nsid=%s\nepoch=0" % (LABELS["e2e"], sid)
    STATE.update(digest=digest, sid=sid, epoch=0, roots={0: hkdf(digest, shared, info.encode("ascii"))}, counters={})
    reveal = {"v": 2, "key_id": fingerprint(point(identity)), "desktop_nonce": hello["desktop_nonce"],
              "phone_nonce": req.get("phone_nonce") or phone_nonce.hex()}
    return {"reveal": reveal, "sid": sid, "pairing_code": code}


def op_confirm(req):
    sid = req.get("sid") or STATE["sid"]
    text = "\n".join([LABELS["confirm"], "sid=" + sid, "transcript=" + STATE["digest"].hex()])
    signer = STATE["identity"] if not req.get("wrong_key") else ec.generate_private_key(ec.SECP256R1())
    return {"payload": {"v": 2, "key_id": fingerprint(point(STATE["identity"])), "sid": sid, "signature": sign(signer, text)}}


def op_open(req):
    text = req["text"]
    if text.startswith('{"encrypted"'):
        frame = json.loads(text)
        text = frame["payload"]
    env = json.loads(text)
    h = {k: env[k] for k in ("sid", "ep", "dir", "ch", "ty", "ref", "ctr")}
    nonce, ct = unb64(env["n"]), unb64(env["ct"])
    if list(env.keys()) != ["v", "sid", "ep", "dir", "ch", "ty", "ref", "ctr", "n", "ct"] or wire(h, nonce, ct) != text:
        raise ValueError("not the envelope's one form")
    if h["dir"] != "d2p" or h["sid"] != STATE["sid"]:
        raise ValueError("not for this phone")
    key = message_key(STATE["roots"][h["ep"]], h["sid"], h["ep"], "d2p")
    plaintext = AESGCM(key).decrypt(nonce, ct, aad(h)).decode("utf-8")
    if h["ty"] == "e2e.ready":
        STATE["epoch"] = json.loads(plaintext)["epoch"]
    return {"type": h["ty"], "epoch": h["ep"], "ch": h["ch"], "ctr": h["ctr"], "ref": h["ref"], "plaintext": plaintext}


def op_seal(req):
    epoch = req.get("epoch", STATE["epoch"])
    ch = req.get("ch", "relay")
    slot = "%d.%s" % (epoch, ch)
    ctr = req.get("ctr") or STATE["counters"].get(slot, 1)
    STATE["counters"][slot] = ctr + 1
    h = {"sid": STATE["sid"], "ep": epoch, "dir": "p2d", "ch": ch, "ty": req["type"], "ref": req.get("ref", "r-" + os.urandom(4).hex()),
         "ctr": ctr}
    nonce = os.urandom(12)
    key = message_key(STATE["roots"][epoch], h["sid"], epoch, "p2d")
    ct = AESGCM(key).encrypt(nonce, req["plaintext"].encode("utf-8"), aad(h))
    return {"envelope": wire(h, nonce, ct)}


def op_adopt(req):
    roots = {int(epoch): bytes.fromhex(root) for epoch, root in req["roots"].items()}
    STATE.update(sid=req["sid"], epoch=req["epoch"], roots=roots, counters={})
    return {}


def open_any(text):
    env = json.loads(text)
    h = {k: env[k] for k in ("sid", "ep", "dir", "ch", "ty", "ref", "ctr")}
    if h["sid"] != STATE["sid"]:
        raise ValueError("not for this phone")
    key = message_key(STATE["roots"][h["ep"]], h["sid"], h["ep"], h["dir"])
    return AESGCM(key).decrypt(unb64(env["n"]), unb64(env["ct"]), aad(h)).decode("utf-8")


def op_open_list(req):
    started = time.perf_counter()
    opened = 0
    for job in json.loads(req["text"]):
        if job.get("e2e") != 2:
            continue
        for field in ("prompt", "response_text", "error_message"):
            if job[field].strip():
                json.loads(open_any(job[field]))
                opened += 1
    return {"seconds": time.perf_counter() - started, "opened": opened}


def op_rekey(req):
    rekey = json.loads(req["plaintext"])
    new_epoch = rekey["epoch"]
    ephemeral = ec.generate_private_key(ec.SECP256R1())
    phone_eph = b64(point(ephemeral))
    shared = ephemeral.exchange(ec.ECDH(), load_point(rekey["desktop_eph"]))
    info = "%s rekey\nsid=%s\nepoch=%d\ndesktop_eph=%s\nphone_eph=%s" % (
        LABELS["e2e"], STATE["sid"], new_epoch, rekey["desktop_eph"], phone_eph)
    STATE["roots"][new_epoch] = hkdf(STATE["roots"][STATE["epoch"]], shared, info.encode("ascii"))
    ack = json.dumps({"epoch": new_epoch, "desktop_eph": rekey["desktop_eph"], "phone_eph": phone_eph}, separators=(",", ":"))
    sealed = op_seal({"type": "e2e.rekey.ack", "plaintext": ack})
    return {"ack": ack, "envelope": sealed["envelope"]}


def op_hkdf(req):
    okm = hkdf(bytes.fromhex(req["salt"]) or None, bytes.fromhex(req["ikm"]), bytes.fromhex(req["info"]), req["length"])
    return {"okm": okm.hex()}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def op_canonical(req):
    # A JSON text is read here, so its integers keep every digit whatever their size.
    text = canonical(json.loads(req["text"]) if "text" in req else req["value"])
    return {"text": text, "sha256": hashlib.sha256(text.encode("utf-8")).hexdigest()}


class Link:
    """One relay connection on an event loop of its own thread."""

    def __init__(self, url):
        self.frames = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self.ready = queue.Queue()
        self.thread = threading.Thread(target=self.run, args=(url,), daemon=True)
        self.thread.start()
        error = self.ready.get(timeout=20)
        if error:
            raise ConnectionError(error)

    def run(self, url):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self.serve(url))

    async def serve(self, url):
        try:
            self.socket = await websockets.connect(url, max_size=1 << 22)
        except Exception as error:  # reported to the request that joined
            self.ready.put("%s: %s" % (type(error).__name__, error))
            return
        self.ready.put(None)
        try:
            async for message in self.socket:
                self.frames.put(message)
        except websockets.ConnectionClosed:
            pass

    def send(self, text):
        asyncio.run_coroutine_threadsafe(self.socket.send(text), self.loop).result(timeout=20)


def op_sign(req):
    return {"signature": sign(STATE["identity"], req["text"])}


def op_join(req):
    STATE["link"] = Link("%s?token=%s&device_id=%s&device_type=mobile" % (req["url"], req.get("token", "phone-token"), req["device_id"]))
    STATE["phone_device_id"] = req["device_id"]
    return {}


def op_recv(req):
    text = STATE["link"].frames.get(timeout=req.get("timeout", 15))
    frame = json.loads(text)
    answer = {"frame": frame}
    if frame.get("encrypted") is True and isinstance(frame.get("payload"), str) and frame["payload"].startswith("{") and "sid" in STATE:
        opened = op_open({"text": frame["payload"]})
        answer.update(type=opened["type"], plaintext=opened["plaintext"])
    return answer


def op_send(req):
    frame = req["frame"]
    STATE["link"].send(frame if isinstance(frame, str) else json.dumps(frame, separators=(",", ":")))
    return {}


def op_approve(req):
    request = req["request"]
    fault = req.get("fault", "")
    text = canonical(request["input"])
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    payload = {"id": request["id"], "approved": req.get("approved", True)}
    signer, key_id = STATE["identity"], fingerprint(point(STATE["identity"]))
    if fault == "other_key":
        signer = ec.generate_private_key(ec.SECP256R1())
        key_id = fingerprint(point(signer))
    elif fault == "bad_signature":
        signer = ec.generate_private_key(ec.SECP256R1())
    signed = "\n".join([LABELS["approval"], "request_id=" + request["id"], "tool_name=" + request["tool_name"], "args_sha256=" + digest,
                        "desktop_id=" + request["desktop_id"], "nonce=" + request["nonce"], "expires_at=%d" % request["expires_at"]])
    if fault != "missing":
        signature = "not base64!" if fault == "malformed" else sign(signer, signed)
        payload["proof"] = {"key_id": key_id, "v": 1, "signature": signature}
    sealed = op_seal({"type": "approval.response", "plaintext": json.dumps(payload, separators=(",", ":"))})
    frame = {"type": "approval.response", "target_device_id": req["desktop_id"], "encrypted": True, "payload": sealed["envelope"]}
    STATE["link"].send(json.dumps(frame, separators=(",", ":")))
    return {"payload": payload, "args_canonical": text, "args_sha256": digest}


OPS = {"init": op_init, "keys": op_keys, "offer": op_offer, "legacy_offer": op_legacy_offer, "hello": op_hello,
       "confirm": op_confirm, "open": op_open, "seal": op_seal, "adopt": op_adopt, "open_list": op_open_list, "rekey": op_rekey, "hkdf": op_hkdf,
       "canonical": op_canonical, "sign": op_sign, "join": op_join, "recv": op_recv, "send": op_send, "approve": op_approve}


def main():
    for line in sys.stdin:
        try:
            req = json.loads(line)
            answer = OPS[req["op"]](req)
            answer["ok"] = True
        except Exception as error:  # every failure is an answer, so the test sees it
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(answer, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

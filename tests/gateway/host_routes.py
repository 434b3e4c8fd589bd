"""The access host's requests to the gateway: the session identifier for a
one-time code (GET /vdesk/get_sessid_for_token.php3, the code in the request
header X-ACCESS-Session-Token), a new one-time code for a session (GET
/vdesk/get_token_for_sessid.php3, the session in the DUROdiredo cookie) and the
report of the launch token (GET /my.report.na, the token in the NAToken cookie).

What it knows is set by the "host" object of a scenario (POST /CONFIGURE),
merged into the settings below; every key is optional:
  codes     {one-time code: session identifier}: codes the gateway has issued
            (each one serves once)
  sessions  [session identifier, ...]: sessions that may ask for a new code,
            besides the living sessions of the session protocol
A code the gateway does not know gets 403; so does a session it does not know.
Answers with other headers (none, a malformed one) are scripted as routes.
"""
import secrets
import threading

import session_routes

DEFAULTS = {"codes": {}, "sessions": []}


class Exchange:
    def __init__(self):
        self.lock = threading.Lock()
        self.codes = {}
        self.sessions = set()

    def configure(self, conf):
        if not isinstance(conf, dict):
            raise ValueError('"host" must be an object')
        unknown = set(conf) - set(DEFAULTS)
        if unknown:
            raise ValueError("unknown host settings: %s" % ", ".join(sorted(unknown)))
        with self.lock:
            self.codes.update({str(k): str(v) for k, v in dict(conf.get("codes", {})).items()})
            self.sessions.update(str(s) for s in conf.get("sessions", []))

    def reset(self):
        with self.lock:
            self.codes = {}
            self.sessions = set()

    def take_code(self, code):
        with self.lock:
            return self.codes.pop(code, None)

    def issue_code(self, sid):
        with self.lock:
            known = sid in self.sessions
        if not known and session_routes.GATEWAY.living(sid) is None:
            return None
        code = secrets.token_hex(16)
        with self.lock:
            self.codes[code] = sid
        return code


EXCHANGE = Exchange()

TEXT = [("Content-Type", "text/plain")]


def route_sid_for_token(req, answer_cls):
    sid = EXCHANGE.take_code(req.headers.get("X-ACCESS-Session-Token", ""))
    if sid is None:
        return answer_cls(403, headers=TEXT, body=b"unknown one-time code\n")
    return answer_cls(200, headers=TEXT + [("X-ACCESS-Session-ID", sid)])


def route_token_for_sessid(req, answer_cls):
    code = EXCHANGE.issue_code(req.cookies().get("DUROdiredo", ""))
    if code is None:
        return answer_cls(403, headers=TEXT, body=b"unknown session\n")
    return answer_cls(200, headers=TEXT + [("X-ACCESS-Session-Token", code)])


def route_report(req, answer_cls):
    return answer_cls(200, headers=TEXT, body=b"reported\n")


def routes():
    return {
        "GET /vdesk/get_sessid_for_token.php3": route_sid_for_token,
        "GET /vdesk/get_token_for_sessid.php3": route_token_for_sessid,
        "GET /my.report.na": route_report,
    }

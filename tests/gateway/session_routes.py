"""The session protocol of the simulated gateway: token, logon form, logon post,
landing page with its refresh link, favourites lists and parameters of the
three types, session check, timeout reset, session information, hang-up and
logout.

The gateway keeps its sessions in memory. What it does is set by the
"gateway" object of a scenario (POST /CONFIGURE), merged into the settings
below; every key is optional:
  users            {name: password} that may log on (default {"alice": "secret"})
  sessions         [session id, ...]: sessions opened for "alice" as the
                   scenario is set, as if logged on elsewhere (a session
                   another program hands over)
  deny_note        text: the logon-form request is answered with a denial form
  older            true: an older-generation gateway (no Q9_ST cookie)
  inactivity_timeout, max_session_timeout   seconds (defaults 900, 36000)
  tin              a fixed TIN cookie value for session replies (default: the
                   milliseconds left before the inactivity timeout, as the
                   client reads it)
  token            the logon token (default: a new random one per request;
                   "" sends none)
  agent_key        hex: the key that signs the client's agent result (the
                   client's AgentSignatureKey); without it no signature checks
  version          the gateway version of the token reply (default "2.0")
  redirect_url     the redirect address of the token reply (default "/my.policy")
  form_action      the logon form's action (default "/my.activation.php3")
  hidden           [[name, value], ...]: hidden fields of the logon form
  prefill          {"username": u, "password": p}: values put into the form
  favorites        {"VPN"|"ZADEZORIR"|"TERMINAL": [favourite, ...]} where a
                   favourite is {"name", "params", "attributes": {...},
                   "parameters": {...}}; replaces the built-in ones of a type
  limited          "NO" or another text: the LIMITED attribute of the lists
                   (default "NO"; null leaves it out)
  logoff_params    the ec_scripting logoff parameters of the session information
  web_page         the web logon's page (POST /my.policy with client_data, GET
                   /my.policy): "logon" (default: reads WebLogonUserName and
                   WebLogonAutoLogon, with auto-logon reads WebLogonPassword,
                   writes both back and posts them; otherwise Enter in a
                   field writes back and posts what the user typed), "denied" (calls
                   WebLogonLogonDenied with web_denial), "popup" (opens
                   /weblogon/popup.html in a new window), "foreign" (moves on to
                   web_target, a page of another host), "softtoken" (asks for a
                   passcode with state web_token_state and PIN web_pin and
                   reports it),
                   "change_session" (moves on to /weblogon/change, which sets a
                   new session cookie once, then is the "logon" page), "redirect" (moves on to web_target, another gateway)
  web_denial, web_target, web_pin, web_token_state   see web_page
  web_typed        {"username": u, "password": p}: without auto-logon the
                   "logon" page stands for a user who types these, writes them
                   back and posts them
Every reply that needs a session answers a request without a living one with a
redirect to "/my.logon.php3?errorcode=19", as the gateway does.

The logon is checked as the gateway checks it: the token reply opens a pending
session (its DUROdiredo cookie) that remembers its token; the logon-form
request of that session must carry the signed agent result (pre_inspection)
with that token, signed with agent_key, or it gets the denial form "Client
inspection failed"; the logon post must come from a pending session that was
given the form, carry the user name and password with every UTF-8 byte as a
two-digit "%" escape, and every hidden field of the form with its value, or it
is redirected back to the logon page ("errorcode=20").
"""
import base64
import hashlib
import hmac
import html
import json
import math
import re
import secrets
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

# --- settings and sessions ---------------------------------------------------------

DEFAULTS = {
    "users": {"alice": "secret"},
    "deny_note": None,
    "older": False,
    "inactivity_timeout": 900,
    "max_session_timeout": 36000,
    "tin": None,
    "token": None,
    "agent_key": None,
    "version": "2.0",
    "redirect_url": "/my.policy",
    "form_action": "/my.activation.php3",
    "hidden": [["vhost", "standard"], ["lang", "en"]],
    "prefill": {},
    "favorites": {},
    "limited": "NO",
    "logoff_params": "",
    "web_page": "logon",
    "web_denial": "Your account is locked",
    "web_target": "",
    "web_typed": None,
    "web_pin": "1234",
    "web_token_state": "SECURID_AUTH_STATE_START",
}

BUILTIN_FAVORITES = {
    "VPN": [{
        "name": "Corporate network",
        "params": "Z=0,1",
        "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "Corporate network",
                       "CLSID": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                       "codebase": "_value_of_root_url_/public/download/access.cab"},
        "parameters": {"session_id": "_value_of_sessionid_", "server": "_value_of_root_url_",
                       "tunnel_url": "_value_of_root_url_/myvpn?sess=_value_of_sessionid_"},
    }],
    "ZADEZORIR": [{
        "name": "Mail",
        "params": "Z=0,2",
        "attributes": {"type": "ZADEZORIR", "id": "/Common/mail_at", "name": "Mail"},
        "parameters": {"session_id": "_value_of_sessionid_", "host": "127.0.0.1", "port": "25"},
    }],
    "TERMINAL": [{
        "name": "Desktop",
        "params": "?Z=0,3",
        "attributes": {"type": "TERMINAL", "id": "/Common/desktop", "name": "Desktop"},
        "parameters": {"session_id": "_value_of_sessionid_", "host": "127.0.0.1", "port": "3389"},
    }],
}

# Favourite type -> (list path, connect path); the gateway answers both.
TYPE_PATHS = {
    "VPN": ("/vdesk/vpn/index.php3", "/vdesk/vpn/connect.php3"),
    "ZADEZORIR": ("/vdesk/wimbrell/index.php3", "/vdesk/wimbrell/connection.php3"),
    "TERMINAL": ("/vdesk/terminal/editfav.php3", "/vdesk/terminal/index.php3"),
}

LOGON_AGAIN = "/my.logon.php3?errorcode=19"


class Session:
    def __init__(self, user):
        self.id = secrets.token_hex(16)
        self.user = user
        self.started = int(time.time())
        self.touched = time.monotonic()


class Gateway:
    """Settings and sessions of the session protocol; shared by all connections."""

    def __init__(self):
        self.lock = threading.Lock()
        self.settings = dict(DEFAULTS)
        self.sessions = {}
        self.pending = {}  # pending session id -> {"token": t, "form": bool}
        self.changed = False  # the web logon's session cookie was changed once

    def configure(self, conf):
        if not isinstance(conf, dict):
            raise ValueError('"gateway" must be an object')
        conf = dict(conf)
        opened = conf.pop("sessions", [])
        if not isinstance(opened, list) or not all(isinstance(sid, str) and sid for sid in opened):
            raise ValueError('"sessions" must be a list of session ids')
        unknown = set(conf) - set(DEFAULTS)
        if unknown:
            raise ValueError("unknown gateway settings: %s" % ", ".join(sorted(unknown)))
        with self.lock:
            self.settings.update(conf)
        for sid in opened:
            self.open("alice", sid)

    def reset(self):
        with self.lock:
            self.settings = dict(DEFAULTS)
            self.sessions = {}
            self.pending = {}
            self.changed = False

    def get(self, name):
        with self.lock:
            return self.settings[name]

    def open(self, user, sid=None):
        s = Session(user)
        if sid:
            s.id = sid
        with self.lock:
            self.sessions[s.id] = s
        return s

    def living(self, sid):
        """The session of that id while it lives (inactivity and maximum timeouts kept)."""
        with self.lock:
            s = self.sessions.get(sid)
            if s is None:
                return None
            now = time.monotonic()
            if (now - s.touched > float(self.settings["inactivity_timeout"])
                    or time.time() - s.started > float(self.settings["max_session_timeout"])):
                del self.sessions[sid]
                return None
            return s

    def end(self, sid):
        with self.lock:
            return self.sessions.pop(sid, None) is not None

    def milliseconds_left(self, s):
        with self.lock:
            idle = time.monotonic() - s.touched
            return max(0, math.ceil((float(self.settings["inactivity_timeout"]) - idle) * 1000))


GATEWAY = Gateway()

# --- helpers -------------------------------------------------------------------------


def _xml(answer_cls, text, cookies=()):
    body = ('<?xml version="1.0" encoding="utf-8"?>\n' + text).encode("utf-8")
    return answer_cls(200, headers=[("Content-Type", "text/xml")] + list(cookies), body=body)


def _html(answer_cls, text, status=200, cookies=()):
    return answer_cls(status, headers=[("Content-Type", "text/html")] + list(cookies), body=text.encode("utf-8"))


def _redirect(answer_cls, location, cookies=()):
    return answer_cls(302, headers=[("Location", location)] + list(cookies), body=b"")


def _raw_fields(body):
    """The fields of a form body as sent, values not decoded."""
    fields = {}
    for pair in body.split("&"):
        if pair:
            name, _, value = pair.partition("=")
            fields.setdefault(urllib.parse.unquote_plus(name), value)
    return fields


# The client writes the user name and the password with every UTF-8 byte as a
# two-digit "%" escape, letters and digits included.
CREDENTIAL_ESCAPES = re.compile(r"(?:%[0-9a-fA-F]{2})*")


def _credential(raw):
    if not CREDENTIAL_ESCAPES.fullmatch(raw):
        return None
    try:
        return urllib.parse.unquote_to_bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        return None


AGENT_RESULT = re.compile(r"session=(.*)&device_info=(.*)&agent_result=(.*)&token=(.*)&signature=([^&]*)", re.S)
AGENT_FIELDS = ("type", "version", "platform", "cpu", "javascript", "activex", "plugin", "landinguri",
                "lockedmode", "hostname", "app_id")


def check_agent_result(text, token, key_hex):
    """None when the pre-inspection text is the client's signed agent result
    for that token, else the reason it is not."""
    if not key_hex:
        return "no agent key"
    try:
        query = base64.b64decode(text, validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return "not Base64"
    m = AGENT_RESULT.fullmatch(query)
    if not m:
        return "not an agent result"
    signed = query[:query.rindex("&signature=")]
    digest = base64.b64encode(hmac.new(bytes.fromhex(key_hex), signed.encode("utf-8"), hashlib.md5).digest())
    if not hmac.compare_digest(digest.decode("ascii"), m.group(5)):
        return "bad signature"
    if m.group(4) != token:
        return "wrong token"
    info = re.fullmatch(r"<agent_info>" + "".join(r"<%s>([^<]*)</%s>" % (f, f) for f in AGENT_FIELDS) +
                        r"</agent_info>", m.group(2))
    if not info or info.group(1) != "standalone" or info.group(2) != "2.0":
        return "bad device information"
    return None


def _sid_cookie(req, sid):
    # Marked secure where it came over TLS, as the gateway does.
    return ("Set-Cookie", "DUROdiredo=%s; path=/%s" % (sid, "; secure" if req.tls else ""))


def _session_cookies(req, s, settings):
    cookies = [_sid_cookie(req, s.id)]
    if not settings["older"]:
        cookies.append(("Set-Cookie", "Q9_ST=1z%dz0z%dz%d; path=/" % (
            int(settings["inactivity_timeout"]), s.started, int(settings["max_session_timeout"]))))
    return cookies


def _tin_cookie(s):
    tin = GATEWAY.get("tin")
    value = str(tin) if tin is not None else str(GATEWAY.milliseconds_left(s))
    return ("Set-Cookie", "TIN=%s; path=/" % value)


def _session_of(req):
    return GATEWAY.living(req.cookies().get("DUROdiredo", ""))


# --- logon -------------------------------------------------------------------------


def route_logon_get(req, answer_cls):
    """GET /my.logon.php3: the token reply (outform=xml&get_token=1) or the logon page."""
    q = lambda name: req.query.get(name, [""])[0]
    if q("outform") == "xml" and q("get_token") == "1":
        settings = dict(GATEWAY.settings)
        token = settings["token"] if settings["token"] is not None else secrets.token_hex(12)
        pending = secrets.token_hex(16)
        with GATEWAY.lock:
            GATEWAY.pending[pending] = {"token": token, "form": False}
        element = "<token>%s</token>" % xml_escape(token) if token else ""
        text = "<data>%s<version>%s</version><redirect_url>%s</redirect_url></data>\n" % (
            element, xml_escape(settings["version"]), xml_escape(settings["redirect_url"]))
        return _xml(answer_cls, text, [_sid_cookie(req, pending)])
    return logon_page(answer_cls, q("errorcode"))


def logon_page(answer_cls, error=""):
    note = '<p class="error">Logon failed (%s)</p>' % html.escape(error) if error else ""
    text = ("<html><head><title>Logon</title></head><body>%s"
            '<form id="auth_form" name="e1" method="post" action="/my.activation.php3">'
            '<input type="text" name="username" value=""><input type="password" name="password" value="">'
            '<input type="hidden" name="vhost" value="standard"><input type="submit" value="Logon">'
            "</form></body></html>\n") % note
    return _html(answer_cls, text)


# --- the web logon -----------------------------------------------------------------

WEB_REPORT = "/weblogon/report"

WEB_SCRIPT = """<script>
var e = window.external, f = document.getElementById('f');
function report(text) { location.href = '%(report)s?' + encodeURIComponent(text); }
%(body)s
</script>"""

WEB_LOGON = """var user = e.WebLogonUserName, auto = e.WebLogonAutoLogon;
f.seen.value = 'user=' + user + ';auto=' + auto;
if (auto) {
  f.username.value = user;
  f.password.value = e.WebLogonPassword;
  e.WebLogonUserName = f.username.value;
  e.WebLogonPassword = f.password.value;
  f.submit();
} else if (typed) {
  f.username.value = typed.username;
  f.password.value = typed.password;
  e.WebLogonUserName = f.username.value;
  e.WebLogonPassword = f.password.value;
  f.submit();
} else {
  // A field taking the focus says so, for a tester typing from outside.
  f.username.addEventListener('focus', function () { new Image().src = '/weblogon/focused'; });
  f.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter') return;
    e.WebLogonUserName = f.username.value;
    e.WebLogonPassword = f.password.value;
    f.submit();
  });
}"""


def web_page(answer_cls, settings, cookies=()):
    kind = settings["web_page"]
    if kind == "denied":
        body = "e.WebLogonLogonDenied(%s);" % json.dumps(settings["web_denial"])
    elif kind == "popup":
        body = "window.open('/weblogon/popup.html', '_blank', 'width=400,height=300');"
    elif kind in ("foreign", "redirect"):
        body = "location.href = %s;" % json.dumps(settings["web_target"])
    elif kind == "softtoken":
        body = ("e.WebLogonSoftTokenState = %s; e.WebLogonSoftTokenPIN = %s;"
                "report('support=' + e.WebLogonSoftTokenSupport + ';passcode=' + e.WebLogonSoftTokenPasscode + "
                "';again=' + e.WebLogonSoftTokenPasscode);") % (json.dumps(settings["web_token_state"]),
                                                             json.dumps(settings["web_pin"]))
    else:
        body = "var typed = %s;\n" % json.dumps(settings.get("web_typed")) + WEB_LOGON
    text = ("<html><head><title>Web logon</title></head><body>"
            '<form id="f" method="post" action="/my.weblogon.php3"><input type="text" name="username">'
            '<input type="password" name="password"><input type="hidden" name="seen" value=""></form>'
            + WEB_SCRIPT % {"report": WEB_REPORT, "body": body} + "</body></html>\n")
    return _html(answer_cls, text, cookies=cookies)


def _web_session_page(answer_cls, req, s):
    """The session's cookies (all readable by the page), then on to the webtop."""
    cookies = _session_cookies(req, s, GATEWAY.settings) + [_tin_cookie(s)]
    text = ("<html><head><title>Welcome</title></head>"
            "<body onload=\"setTimeout(function(){location.href='/vdesk/webtop.eui'},0)\"><p>Logged on</p>"
            "</body></html>\n")
    return _html(answer_cls, text, cookies=cookies)


def _web_logon(req, answer_cls):
    settings = dict(GATEWAY.settings)
    if settings["web_page"] == "change_session":
        # The session cookie changes on the next page (once).
        settings["web_page"] = "redirect"
        settings["web_target"] = "/weblogon/change"
    return web_page(answer_cls, settings)


def route_web_change(req, answer_cls):
    """GET /weblogon/change: a new session cookie the first time, then the logon page."""
    settings = dict(GATEWAY.settings)
    settings["web_page"] = "logon"
    with GATEWAY.lock:
        change = not GATEWAY.changed
        GATEWAY.changed = True
    cookies = []
    if change:
        sid = secrets.token_hex(16)
        with GATEWAY.lock:
            GATEWAY.pending[sid] = {"token": "", "form": True, "web": True}
        cookies.append(_sid_cookie(req, sid))
    return web_page(answer_cls, settings, cookies)


def route_policy(req, answer_cls):
    """GET /my.policy: a session to resume (?sess=), or the web logon's page."""
    sess = req.query.get("sess", [""])[0]
    if sess:
        s = GATEWAY.living(sess)
        if s is not None:
            return _web_session_page(answer_cls, req, s)
        return _redirect(answer_cls, LOGON_AGAIN)
    return _web_logon(req, answer_cls)


def route_policy_post(req, answer_cls):
    """POST /my.policy with client_data: the signed agent result of the pending
    session's token, then the web logon's page."""
    settings = dict(GATEWAY.settings)
    fields = _raw_fields(req.body.decode("latin-1"))
    sid = req.cookies().get("DUROdiredo", "")
    with GATEWAY.lock:
        pending = GATEWAY.pending.get(sid)
    # Base64 as the form carries it: "+" is itself, escapes are decoded.
    data = urllib.parse.unquote(fields.get("client_data", ""))
    why = "no pending session" if pending is None else check_agent_result(data, pending["token"], settings["agent_key"])
    if why is not None:
        settings["web_page"] = "denied"
        settings["web_denial"] = "Client inspection failed"
        return web_page(answer_cls, settings)
    with GATEWAY.lock:
        pending["web"] = True
    return _web_logon(req, answer_cls)


def route_web_post(req, answer_cls):
    """POST /my.weblogon.php3 from the web logon's page: the session (its id the
    pending one), or a page that reports the authentication failure."""
    fields = urllib.parse.parse_qs(req.body.decode("utf-8", "replace"))
    user = fields.get("username", [""])[0]
    password = fields.get("password", [""])[0]
    sid = req.cookies().get("DUROdiredo", "")
    with GATEWAY.lock:
        pending = GATEWAY.pending.get(sid)
        ok = pending is not None and pending.get("web") and GATEWAY.settings["users"].get(user) == password
        if ok:
            del GATEWAY.pending[sid]
    if not ok:
        text = ("<html><head><title>Logon failed</title></head><body>"
                "<script>window.external.WebLogonOnAuthFailure();</script></body></html>\n")
        return _html(answer_cls, text)
    return _web_session_page(answer_cls, req, GATEWAY.open(user, sid))


def route_web_popup(req, answer_cls):
    return _html(answer_cls, "<html><head><title>Pop-up</title></head><body><p>Pop-up</p></body></html>\n")


def route_web_foreign(req, answer_cls):
    """A page of another site that asks for the password and reports what it got."""
    text = ("<html><head><title>Foreign</title></head><body><script>"
            "var got, error = 'none'; try { got = window.external.WebLogonPassword; } catch (x) { error = String(x); }"
            "location.href = '%s?password=' + encodeURIComponent(got) + '&error=' + encodeURIComponent(error);"
            "</script></body></html>\n") % WEB_REPORT
    return _html(answer_cls, text)


def route_web_report(req, answer_cls):
    return _html(answer_cls, "<html><body>reported</body></html>\n")


def _denial(answer_cls, note):
    text = "<data><type>logon_denied_form</type><note>%s</note></data>\n" % xml_escape(note)
    return _xml(answer_cls, text)


def route_logon_post(req, answer_cls):
    """POST /my.logon.php3 (outform=xml): the logon form, or the denial form.
    A pending session that was given a token must show the signed agent result."""
    settings = dict(GATEWAY.settings)
    if settings["deny_note"] is not None:
        return _denial(answer_cls, settings["deny_note"])
    fields = _raw_fields(req.body.decode("latin-1"))
    sid = req.cookies().get("DUROdiredo", "")
    with GATEWAY.lock:
        pending = GATEWAY.pending.get(sid)
    if pending is not None and pending["token"]:
        inspection = fields.get("pre_inspection")
        why = "no inspection" if inspection is None else check_agent_result(
            inspection, pending["token"], settings["agent_key"])
        if why is not None or fields.get("no_inspectors") != "1":
            return _denial(answer_cls, "Client inspection failed")
    if pending is not None:
        with GATEWAY.lock:
            pending["form"] = True
    prefill = settings["prefill"] or {}
    params = [("username", prefill.get("username", ""), "text"), ("password", prefill.get("password", ""), "password")]
    params += [(n, v, "hidden") for n, v in settings["hidden"]]
    parts = "".join("<parameter><name>%s</name><value>%s</value><type>%s</type></parameter>" %
                    (xml_escape(n), xml_escape(v), t) for n, v, t in params)
    action = "<action>%s</action>" % xml_escape(settings["form_action"]) if settings["form_action"] else ""
    text = ('<data><type>logon_form</type><forms><form id="logon">%s<parameters>%s</parameters></form>'
            "</forms></data>\n") % (action, parts)
    return _xml(answer_cls, text)


def route_activation(req, answer_cls):
    """POST to the logon form's action: a pending session that was given the
    form, its hidden fields, the user name and the password decide; a session
    gets its cookies and the landing page with its refresh link, a failed
    logon a redirect back to the logon page."""
    settings = dict(GATEWAY.settings)
    fields = _raw_fields(req.body.decode("latin-1"))
    sid = req.cookies().get("DUROdiredo", "")
    user = _credential(fields.get("username", ""))
    password = _credential(fields.get("password", ""))
    hidden_ok = all(urllib.parse.unquote_plus(fields.get(n, "\0")) == v for n, v in settings["hidden"])
    with GATEWAY.lock:
        pending = GATEWAY.pending.get(sid)
        ok = (pending is not None and pending["form"] and user and password is not None and hidden_ok
              and settings["users"].get(user) == password)
        if ok:  # a pending session logs on once
            del GATEWAY.pending[sid]
    if not ok:
        return _redirect(answer_cls, "/my.logon.php3?errorcode=20")
    s = GATEWAY.open(user)
    cookies = _session_cookies(req, s, GATEWAY.settings) + [_tin_cookie(s)]
    text = ('<html><head><title>Welcome</title></head><body><p>Logged on</p>'
            '<a name="refresh_url" href="/vdesk/index.php3?sess=landing">continue</a></body></html>\n')
    return _html(answer_cls, text, cookies=cookies)


def route_landing(req, answer_cls):
    """GET /vdesk/index.php3 and /vdesk/: the webtop of a living session."""
    s = _session_of(req)
    if s is None:
        return _redirect(answer_cls, LOGON_AGAIN)
    return _html(answer_cls, "<html><body><p>Webtop of %s</p></body></html>\n" % html.escape(s.user))


# --- favourites -------------------------------------------------------------------------


def _favorites(kind):
    configured = GATEWAY.get("favorites") or {}
    return configured.get(kind, BUILTIN_FAVORITES[kind])


def _list_reply(answer_cls, kind):
    limited = GATEWAY.get("limited")
    attr = ' LIMITED="%s"' % xml_escape(limited) if limited is not None else ""
    items = "".join("<favorite><Name>%s</Name><Params>%s</Params></favorite>" %
                    (xml_escape(f["name"]), xml_escape(f["params"])) for f in _favorites(kind))
    return _xml(answer_cls, "<favorites%s>%s</favorites>\n" % (attr, items))


def _params_reply(answer_cls, kind, fav):
    attrs = "".join(' %s="%s"' % (k, xml_escape(str(v), {'"': "&quot;"})) for k, v in fav.get("attributes", {}).items())
    children = "".join("<%s>%s</%s>" % (k, xml_escape(str(v)), k) for k, v in fav.get("parameters", {}).items())
    return _xml(answer_cls, "<favorite_params><favorite%s>%s</favorite></favorite_params>\n" % (attrs, children))


def _query_text(req):
    return req.target.partition("?")[2]


def make_favorite_route(kind, connect):
    def route(req, answer_cls):
        s = _session_of(req)
        if s is None:
            return _redirect(answer_cls, LOGON_AGAIN)
        query = _query_text(req)
        if not connect:
            if req.query.get("id", [""])[0].startswith("tavrel_mn"):
                return _list_reply(answer_cls, kind)
            return answer_cls(404, headers=[("Content-Type", "text/plain")], body=b"unknown list\n")
        # A connect request: the favourite whose id (its Params text) leads the query.
        for fav in _favorites(kind):
            fid = fav["params"].lstrip("?")
            if query == fid or query.startswith(fid + "&"):
                return _params_reply(answer_cls, kind, fav)
        return answer_cls(404, headers=[("Content-Type", "text/plain")], body=b"unknown favorite\n")
    return route


# --- session check, reset, information, closing -------------------------------------------


def route_check(req, answer_cls):
    """GET /vdesk/timeoutagent-i.php: an empty 200 with TIN while the session lives."""
    s = _session_of(req)
    if s is None:
        return _redirect(answer_cls, LOGON_AGAIN)
    return answer_cls(200, headers=[_tin_cookie(s)], body=b"")


def route_touch(req, answer_cls):
    """GET /vdesk/touch.php3?u=...: the session counts as active again."""
    s = _session_of(req)
    if s is None:
        return _redirect(answer_cls, LOGON_AGAIN)
    s.touched = time.monotonic()
    return answer_cls(200, headers=[_tin_cookie(s)], body=b"")


def route_sessioninfo(req, answer_cls):
    s = _session_of(req)
    if s is None:
        return _redirect(answer_cls, LOGON_AGAIN)
    settings = dict(GATEWAY.settings)
    text = ("<sessioninfo><version>1.0</version><max_session_timeout>%d</max_session_timeout>"
            "<inactivity_timeout>%d</inactivity_timeout><ec_scripting><logoff><params>%s</params></logoff>"
            "</ec_scripting></sessioninfo>\n") % (int(settings["max_session_timeout"]),
                                                   int(settings["inactivity_timeout"]),
                                                   xml_escape(settings["logoff_params"]))
    return _xml(answer_cls, text)


DELETE_SESSION = ("Set-Cookie", "DUROdiredo=deleted; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/")


def route_hangup(req, answer_cls):
    """GET /vdesk/hangup.php3?outform=xml[&hangup_error=N] (older generation)."""
    sid = req.cookies().get("DUROdiredo", "")
    ended = GATEWAY.end(sid)
    return _xml(answer_cls, "<hangup><result>%s</result></hangup>\n" % ("ok" if ended else "no_session"),
                [DELETE_SESSION])


def route_logout(req, answer_cls):
    """GET /my.logout.php3[?hangup_error=N] (current generation)."""
    GATEWAY.end(req.cookies().get("DUROdiredo", ""))
    return _html(answer_cls, "<html><body><p>Logged out</p></body></html>\n", cookies=[DELETE_SESSION])


def routes():
    table = {
        "GET /my.logon.php3": route_logon_get,
        "POST /my.logon.php3": route_logon_post,
        "GET /my.policy": route_policy,
        "POST /my.policy": route_policy_post,
        "POST /my.weblogon.php3": route_web_post,
        "GET /weblogon/popup.html": route_web_popup,
        "GET /weblogon/change": route_web_change,
        "GET /weblogon/foreign.html": route_web_foreign,
        "GET " + WEB_REPORT: route_web_report,
        "POST /my.activation.php3": route_activation,
        "GET /vdesk/index.php3": route_landing,
        "GET /vdesk/": route_landing,
        "GET /vdesk/timeoutagent-i.php": route_check,
        "GET /vdesk/touch.php3": route_touch,
        "GET /vdesk/sessioninfo": route_sessioninfo,
        "GET /vdesk/hangup.php3": route_hangup,
        "GET /my.logout.php3": route_logout,
    }
    for kind, (list_path, connect_path) in TYPE_PATHS.items():
        table["GET " + list_path] = make_favorite_route(kind, False)
        table["GET " + connect_path] = make_favorite_route(kind, True)
    return table

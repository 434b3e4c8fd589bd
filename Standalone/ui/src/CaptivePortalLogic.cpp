/*
 * Decisions for the captive-portal browser window: how to check a loaded page, when to retry after
 * a navigation error, what closing means, where the window goes, and how the embedded browser's
 * policy and script-error queries are answered. The functions work on their arguments alone and
 * reach the outside only through the callbacks in CancelSteps. Only CNavigateErrorCounter keeps
 * state between calls, namely the last failing URL and its remaining refreshes.
 */
#include "CaptivePortalLogic.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "com/guid.h"
#include "com/variant.h"
#include "m_log.h"

// Each row pairs a language id with the closing question and the title pattern. A translation has
// to keep the single %s in the question and both %1 (page title) and %2 (application title), which
// CaptivePortalTitle fills in that order.
const CaptivePortalStrings kCaptivePortalStrings[9] = {
    {0x0409,
     "You don't have connection to the internet.\nClosing this window will cause the %s to operate in 'Disconnected' "
     "mode. Do you want to continue?",
     "Join network - %1 - %2"},
    {0x0407,
     "Sie haben keine Verbindung zum Internet.\nWenn Sie dieses Fenster schließen, arbeitet %s im Modus 'Getrennt'. "
     "Möchten Sie fortfahren?",
     "Netzwerk beitreten - %1 - %2"},
    {0x0C0A,
     "No tiene conexión a Internet.\nSi cierra esta ventana, %s funcionará en modo 'Desconectado'. ¿Desea continuar?",
     "Unirse a la red - %1 - %2"},
    {0x040C,
     "Vous n'avez pas de connexion à Internet.\nLa fermeture de cette fenêtre fera fonctionner %s en mode "
     "'Déconnecté'. Voulez-vous continuer ?",
     "Rejoindre le réseau - %1 - %2"},
    {0x0404, "您沒有網際網路連線。\n關閉此視窗會使 %s 以「已中斷連線」模式運作。是否要繼續?", "加入網路 - %1 - %2"},
    {0x0411, "インターネットに接続されていません。\nこのウィンドウを閉じると、%s は「切断」モードで動作します。続行しますか?",
     "ネットワークに参加 - %1 - %2"},
    {0x0412, "인터넷에 연결되어 있지 않습니다.\n이 창을 닫으면 %s이(가) '연결 끊김' 모드로 작동합니다. 계속하시겠습니까?",
     "네트워크 연결 - %1 - %2"},
    {0x0419, "Нет подключения к Интернету.\nПри закрытии этого окна %s будет работать в режиме 'Отключено'. Продолжить?",
     "Подключение к сети - %1 - %2"},
    {0x0804, "您没有 Internet 连接。\n关闭此窗口将使 %s 在“已断开连接”模式下运行。是否继续?", "加入网络 - %1 - %2"},
};

namespace {

constexpr GUID CGID_DocHostCommandHandler = q9com::MakeGuid("F38BC242-B950-11D1-8918-00C04FC2C836");
constexpr DWORD OLECMDID_SHOWSCRIPTERROR = 40;
constexpr HRESULT OLECMDERR_E_NOTSUPPORTED = static_cast<HRESULT>(0x80040100u);
constexpr HRESULT OLECMDERR_E_UNKNOWNGROUP = static_cast<HRESULT>(0x80040104u);
constexpr DWORD URLPOLICY_JAVA_PROHIBIT = 0;
constexpr DWORD URLPOLICY_DISALLOW = 3;

bool StartsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

PageCheck CaptivePortalPageCheck(bool visible, const char* url, const char* probeUrl) {
  if (!visible) return PageCheck::Hidden;
  if (!url || (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))) return PageCheck::UnknownScheme;
  // A null probe URL becomes an empty string, which cannot equal a URL that has passed the scheme
  // test, so such a page goes to Detect.
  return strcasecmp(url, probeUrl ? probeUrl : "") == 0 ? PageCheck::ProbeText : PageCheck::Detect;
}

bool CaptivePortalProbeTextMatches(const CString& pageText, const CString& expectedContent) {
  // Only the expected text loses its trailing newlines; the page text is compared as it is, with
  // case. An expected "OK\n" thus matches a page reading "OK".
  std::string expected = expectedContent.GetString();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  return expected == pageText.GetString();
}

// Repeated errors on one URL give RefreshFirst, RefreshAgain, then GiveUp. An error on a different
// URL starts the sequence over, even if that URL had failed earlier.
CNavigateErrorCounter::Action CNavigateErrorCounter::OnError(const CString& url) {
  if (url != m_strLastErrorUrl) {
    m_strLastErrorUrl = url;
    m_nRefreshCount = 1;
    return RefreshFirst;
  }
  if (m_nRefreshCount > 0) {
    --m_nRefreshCount;
    return RefreshAgain;
  }
  return GiveUp;
}

CancelOutcome CaptivePortalCancel(bool visible, bool hasOwner, bool alwaysDisconnected, const CancelSteps& steps) {
  if (!visible || !hasOwner) return CancelOutcome::Ignored;
  if (alwaysDisconnected) return CancelOutcome::Closed;
  // Detection runs only once the cheaper conditions have passed, and the user is asked only while
  // a portal is still found. An absent detect callback counts as no portal, an absent askCancel as
  // a refusal.
  if (!(steps.detect && steps.detect())) return CancelOutcome::Resolved;
  return steps.askCancel && steps.askCancel() ? CancelOutcome::Cancelled : CancelOutcome::Kept;
}

// A quarter of the owner's width in from its left edge and half its height above its top. An owner
// at top 100 with height 600 gives y = -200, which KeepInside can bring back into an area.
POINT CaptivePortalPosition(const RECT& owner) {
  const LONG width = owner.right - owner.left, height = owner.bottom - owner.top;
  return POINT{owner.left + width / 4, owner.top - height / 2};
}

RECT KeepInside(const RECT& window, const RECT& area) {
  const LONG width = window.right - window.left, height = window.bottom - window.top;
  // The size never changes. Taking the maximum last lets the left and top edges win when the
  // window is larger than the area, so its title bar stays reachable.
  LONG x = std::max(area.left, std::min(window.left, area.right - width));
  LONG y = std::max(area.top, std::min(window.top, area.bottom - height));
  return RECT{x, y, x + width, y + height};
}

HRESULT CaptivePortalUrlAction(DWORD action, DWORD* policy) {
  DWORD answer;
  if (action >= 0x1C00 && action <= 0x1CFF) {
    // Java permissions have their own policy values, in which 0 prohibits; for ordinary URL
    // actions 0 would mean allow, so the two groups must not share an answer.
    answer = URLPOLICY_JAVA_PROHIBIT;
  } else {
    switch (action) {
      case 0x1001:  // signed and unsigned ActiveX downloads
      case 0x1004:
      case 0x1201:  // object, data and script safety overrides
      case 0x1202:
      case 0x1203:
      case 0x1208:  // opt-in override
      case 0x1402:  // Java from script
      case 0x1405:  // safe ActiveX from script
      case 0x1604:  // font downloads
      case 0x1605:  // Java applets
      case 0x1800:  // desktop items
      case 0x1802:  // moving or copying files, file downloads, verbs, shell execution
      case 0x1803:
      case 0x1804:
      case 0x1805:
      case 0x1806:
      case 0x1A02:  // persistent cookies
        answer = URLPOLICY_DISALLOW;
        break;
      default:
        // Actions outside the list leave *policy untouched, so the caller must look at the result
        // before reading it.
        return kInetDefaultAction;
    }
  }
  if (policy) *policy = answer;
  return S_FALSE;
}

HRESULT CaptivePortalExec(const GUID* group, DWORD command, VARIANT* out) {
  if (!group || *group != CGID_DocHostCommandHandler) return OLECMDERR_E_UNKNOWNGROUP;
  if (command != OLECMDID_SHOWSCRIPTERROR) return OLECMDERR_E_NOTSUPPORTED;
  if (!out) return E_POINTER;
  out->vt = VT_BOOL;
  // For a script error, true tells the browser to go on running scripts, and S_OK marks the error
  // as handled so that its own error dialog stays away.
  out->boolVal = VARIANT_TRUE;
  return S_OK;
}

CString CaptivePortalTitle(const char* pattern, const char* pageTitle, const char* appTitle) {
  // Null titles become empty text, but the pattern's separators remain: "Join network - %1 - %2"
  // without a page title still has both dashes.
  if (!pattern) return CString();
  UArgFormatter f(pattern);
  f.arg(pageTitle ? pageTitle : "").arg(appTitle ? appTitle : "");
  return f.str();
}

/*
 * Keeps one notification-area icon for an owner window and drives it with a single timer that has
 * two jobs. While the state is ADDING, a tick tries the add again; once it is SHOWN, a tick puts
 * up the next icon of the chosen series. The owner has to pass its timer messages to OnTimer and
 * the tray host's announcement to OnTaskbarCreated, since nothing here hooks the window. An
 * animation asked for before the icon exists is remembered and started by whichever of those two
 * paths gets the icon added.
 */
#include "SystemTray.h"

#include "m_log.h"

namespace {

constexpr UINT kRetryPeriod = 500;
constexpr int kRetries = 5;

// At most that many characters (UTF-8 sequences kept whole).
std::string Cut(const char* text, std::size_t chars) {
  // Counts only bytes that begin a character and cuts at the first one past the limit. With a
  // limit of 2, the bytes 61 C3 A9 62 are cut at index 3, which keeps 61 C3 A9. Null text gives an
  // empty string.
  std::string s = text ? text : "";
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == chars) return s.substr(0, i);
  }
  return s;
}

}  // namespace

CSystemTray::CSystemTray(ITrayShell& shell) : m_shell(shell) {}

CSystemTray::~CSystemTray() {
  KillTimer();
  if (m_bAdded) {
    m_shell.Delete();
    m_bAdded = false;
  }
}

int CSystemTray::Create(HWND owner, const char* tip, UINT iconId) {
  m_state = ADDING;
  m_bPendingAnimation = false;
  if (!m_shell.HasIcon(iconId)) {
    Q9LOG_ERROR("CSystemTray::Create", "Failed to load SysTray Icon for initializing");
    return 0;
  }
  int added = CreateWithIcon(owner, tip, iconId);
  if (added) {
    Q9LOG_DETAIL("CSimpleModeDlg::InitSysTray", "SysTray Icon Initialized");
    m_state = SHOWN;
    return added;
  }
  Q9LOG_WARN("CSimpleModeDlg::InitSysTray", "Failed to initialize SysTray Icon.");
  // CreateWithIcon has stored the owner by now, and the state is still ADDING, so the ticks of
  // this timer become add retries in OnTimer.
  m_timer = ::SetTimer(m_owner, TRAY_TIMER_ID, kRetryPeriod, nullptr);
  return 0;
}

int CSystemTray::CreateWithIcon(HWND owner, const char* tip, UINT iconId) {
  m_owner = owner;
  m_iconId = iconId;
  m_tip = Cut(tip, kTrayTipChars);
  return AddIcon();
}

int CSystemTray::AddIcon() {
  m_bAdded = m_shell.Add(m_iconId, m_tip);
  if (!m_bAdded) {
    DWORD error = GetLastError();
    Q9LOG_WARNF("CSystemTray::Create", "%1, %2, %3", "Shell_NotifyIcon NIM_ADD", 0, static_cast<unsigned>(error));
    if (error == 0) {
      bool deleted = m_shell.Delete();
      Q9LOG_DETAILF("CSystemTray::Create", "%1, %2, %3", "Shell_NotifyIcon NIM_DELETE", deleted ? 1 : 0,
                    static_cast<unsigned>(GetLastError()));
    }
  }
  return m_bAdded ? 1 : 0;
}

int CSystemTray::SetIcon(UINT iconId) {
  if (!m_shell.HasIcon(iconId)) {
    Q9LOG_ERRORF("CSystemTray::SetIcon", "LoadImage failed: error %1", 1813u);
    return 0;
  }
  if (!m_bAdded) return 0;
  m_iconId = iconId;
  return m_shell.ModifyIcon(iconId) ? 1 : 0;
}

int CSystemTray::SetTooltipText(const char* text) {
  if (!m_bAdded || !text) return 0;
  if (m_tip == text) return 1;
  m_tip = Cut(text, kTrayTipChars);
  return m_shell.ModifyTip(m_tip) ? 1 : 0;
}

void CSystemTray::SetIconSeries(UINT key, UINT iconId) { StoreIconSeries(key, IconSeries({iconId}, 0)); }

int CSystemTray::StoreIconSeries(UINT key, const IconSeries& series) {
  if (!series.IsValid()) return 0;
  bool current = m_current && key == m_currentKey;
  m_series[key] = std::make_unique<IconSeries>(series);
  // The assignment above destroyed the old series, so the pointer to the running one has to move
  // to its replacement.
  if (current) m_current = m_series[key].get();
  return 1;
}

int CSystemTray::StartAnimation(UINT key) {
  if (key == m_currentKey) return 0;
  auto it = m_series.find(key);
  if (it == m_series.end()) return 0;
  m_currentKey = key;
  m_current = it->second.get();
  m_step = 0;
  m_period = m_current->m_period;
  SetTimer();
  return 1;
}

void CSystemTray::StepAnimation() {
  if (!m_current || m_current->empty()) {
    KillTimer();
    return;
  }
  UINT id = (*m_current)[m_step++];
  SetIcon(id);
  if (m_period == 0) {
    KillTimer();
    return;
  }
  if (m_step >= m_current->size()) m_step = 0;
}

int CSystemTray::SetTimer() {
  if (m_state != SHOWN) {
    m_bPendingAnimation = true;
    return 0;
  }
  KillTimer();
  // A one-icon series shows its icon on the first tick.
  m_timer = ::SetTimer(m_owner, TRAY_TIMER_ID, m_period ? m_period : USER_TIMER_MINIMUM, nullptr);
  if (!m_timer) {
    Q9LOG_WARNF("CSystemTray::SetTimer", "SetTimer() failed, error %1", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  return 1;
}

void CSystemTray::KillTimer() {
  if (!m_timer) return;
  if (!::KillTimer(m_owner, TRAY_TIMER_ID))
    Q9LOG_WARNF("CSystemTray::SetTimer", "KillTimer() failed, error %1", static_cast<unsigned>(GetLastError()));
  m_timer = 0;
}

void CSystemTray::OnTimer(UINT_PTR id) {
  // A tick already queued when the timer was killed arrives with m_timer at 0 and is dropped.
  if (id != TRAY_TIMER_ID || !m_timer) return;
  switch (m_state) {
    case ADDING:
      if (AddIcon()) {
        m_state = SHOWN;
        if (m_bPendingAnimation) {
          m_bPendingAnimation = false;
          // The state must be SHOWN first, or SetTimer would only mark the animation as pending
          // again. It also replaces the retry timer with one at the series' period.
          SetTimer();
        } else {
          KillTimer();
        }
      } else if (m_retries-- == 0) {
        // Reached on the sixth failed tick: m_retries is tested as 5, 4, 3, 2, 1 and then 0.
        KillTimer();
        m_state = NOT_SHOWN;
        m_retries = kRetries;
      }
      break;
    case SHOWN:
      StepAnimation();
      break;
    default:
      Q9LOG_WARN("CSystemTray::OnTimer", "unreachable");
      break;
  }
}

void CSystemTray::ReAddIcon() {
  if (!m_bAdded) return;
  m_shell.Delete();
  // Marks the add in progress, so that an announcement arriving during it is ignored by
  // OnTaskbarCreated.
  m_bReAdd = true;
  m_bAdded = m_shell.Add(m_iconId, m_tip);
  m_bReAdd = false;
}

void CSystemTray::OnTaskbarCreated() {
  if (m_bReAdd) return;
  if (m_bAdded) {
    ReAddIcon();
    return;
  }
  if (!m_owner || !AddIcon()) return;
  Q9LOG_DETAIL("CSimpleModeDlg::InitSysTray", "SysTray Icon Initialized");
  KillTimer();
  m_state = SHOWN;
  m_retries = kRetries;
  if (m_bPendingAnimation || m_current) {
    m_bPendingAnimation = false;
    SetTimer();
  }
}

void CSystemTray::RemoveIcon() {
  if (!m_bAdded) return;
  m_shell.Delete();
  m_bAdded = false;
}

int CBalloonSystemTray::ShowBalloon(const char* text, const char* title, DWORD infoFlags) {
  return m_shell.Balloon(Cut(text, kBalloonTextChars), Cut(title, kBalloonTitleChars), infoFlags) ? 1 : 0;
}

int CBalloonSystemTray::ClearBalloon() { return m_shell.Balloon(std::string(), std::string(), 0) ? 1 : 0; }

# What the maintainer scripts share (scripts/package.sh puts it in each).
dir="@PROGRAM_FOLDER@"
state=/var/lib/q9-suite
signer_store=/etc/q9/certstores/Q9QuenmarRoot
signer="$signer_store/q9-suite-api-signer.pem"
root_store=/etc/q9/certstores/Root
root_signer="$root_store/q9-suite-api-signer.pem"
hive=/etc/q9/HKEY_LOCAL_MACHINE.reg
mimeapps=/etc/xdg/mimeapps.list
start_key='Software\Classes\Q9VPNCLIENTW.PROFILE'
zone_map='SOFTWARE\Halbrook\RemoteAccess\Zones\Map'
# The browser-hosted control's class and the dialer's control class, and the
# browser's control cache (the machine's "Downloaded Program Files" folder),
# where the control installer puts the control.
control_class='{309D6B79-965E-4A32-9AE4-45508201E2BD}'
dialer_class='{73AB4876-7734-47C1-87FD-E805EC99108D}'
windows_folder=/var/lib/q9
control_cache="$windows_folder/Downloaded Program Files"
# The machine's service folder, where the relay service writes its log.
service_temp="$windows_folder/Temp"
# The component categories the API library's registration names.
categories='{7DD95801-9882-11CF-9FA9-00AA006C42C4} {7DD95802-9882-11CF-9FA9-00AA006C42C4}'
# The relay service's worker relays as this account; only root and the
# members of this group may call the service (the machine values
# RelayAccount and RelayControlGroup name others).
relay_account=q9relay
control_group=q9vpn
# The servers of the shipped server list, as the trusted-sites action writes them.
servers='@SERVERS@'

# The machine's own settings and stores, never a caller's private ones; the
# actions' log in a folder of this run, and no settings of the caller's own
# in the way of the machine's classes.
unset Q9_REGISTRY_ROOT Q9_CERTSTORE_ROOT Q9_COMMON_APPDATA
# The program-files folder of this package, where the control's copy in the
# control cache finds the programs its registration runs.
export Q9_PROGRAM_FILES="${dir%/*}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" XDG_CONFIG_HOME="$work/config"

# The browser's list of pre-approved controls, where the control installer
# adds the control's class.
preapproved="SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\$control_class"

# first_missing_key KEY MARKER: keeps in the state file MARKER the first key
# on KEY's path that the machine's settings do not have yet (nothing when
# all exist), so that a removal takes away just the keys the installation
# made; a later configuration (an upgrade) keeps what the first one found.
first_missing_key() {
  [ -e "$state/$2" ] && return 0
  rest=$1
  path=
  while :; do
    part=${rest%%\\*}
    path=${path:+$path\\}$part
    if ! "$dir/q9msirun" --has-key "$path" >/dev/null 2>&1; then
      printf '%s\n' "$path" >"$state/$2" || return 1
      return 0
    fi
    [ "$rest" = "$part" ] && break
    rest=${rest#*\\}
  done
  : >"$state/$2"
}

# remove_made_key MARKER: removes the key tree a first_missing_key kept.
remove_made_key() {
  if [ -s "$state/$1" ] && [ -x "$dir/q9msirun" ]; then
    "$dir/q9msirun" --remove-key "$(cat "$state/$1")" >/dev/null 2>&1 || true
  fi
  rm -f "$state/$1"
}

# The class keys the API library's registration writes below; on a machine
# whose settings lack them its unregistration leaves them empty.
class_parents='Interface TypeLib Component_Categories'

# remove_made_empty_keys KEY MARKER: removes KEY and the keys above it, up
# to the first one the installation made (a first_missing_key kept it), each
# only while it holds nothing: what another program put there stays.
remove_made_empty_keys() {
  if [ -s "$state/$2" ] && [ -x "$dir/q9msirun" ]; then
    made=$(cat "$state/$2")
    key=$1
    case $key in "$made" | "$made"\\*) ;; *) key= ;; esac
    # (The runner removes a key only while it holds nothing, and fails otherwise.)
    while [ -n "$key" ]; do
      "$dir/q9msirun" --remove-empty-key "$key" >/dev/null 2>&1 || break
      [ "$key" = "$made" ] && break
      key=${key%\\*}
    done
  fi
  rm -f "$state/$2"
}

# step WHAT COMMAND...: runs one step; when it fails, prints its result and
# the log lines of the run, and answers 1.
step() {
  what=$1
  shift
  rc=0
  "$@" >"$work/out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] && return 0
  echo "q9-suite: $what failed (exit $rc)" >&2
  sed 's/^/  /' "$work/out" >&2
  if [ -s "$work/logterminal.txt" ]; then
    echo "q9-suite: the log of this run:" >&2
    sed 's/^/  /' "$work/logterminal.txt" >&2
  fi
  return 1
}

action() {
  step "$2 ($3)" "$dir/q9msirun" "$dir/$1" "$2" "CustomActionData=$3"
}

# Takes back every registration the installation made, whatever went
# before; nothing of it fails the caller.
unregister() {
  if [ -x "$dir/q9msirun" ]; then
    # The control, as the control installer put it in (its own
    # unregistration takes the q9-vpn scheme back too).
    "$dir/q9msirun" "$dir/libremove.so" RemoveControl "CustomActionData=$control_class" >/dev/null 2>&1 || true
  fi
  "$dir/q9vpn" /UnRegServer >/dev/null 2>&1 || true
  if [ -x "$dir/q9msirun" ]; then
    "$dir/q9msirun" --unregister "$dir/libQ9qnAPI.so" >/dev/null 2>&1 || true
    "$dir/q9msirun" --remove-key "$start_key" >/dev/null 2>&1 || true
    for c in $categories; do
      if [ -e "$state/category-$c" ]; then
        "$dir/q9msirun" --remove-key "Software\\Classes\\Component Categories\\$c" >/dev/null 2>&1 || true
      fi
    done
    for p in $class_parents; do
      remove_made_empty_keys "Software\\Classes\\$(echo "$p" | tr _ ' ')" "made-key-class-$p"
    done
    for s in $servers; do
      "$dir/q9msirun" --remove-value "$zone_map" "$s" >/dev/null 2>&1 || true
    done
  fi
  remove_made_key made-key-preapproved
  remove_made_key made-key-zone-map
  rm -f "$signer" "$root_signer"
  rmdir "$signer_store" "$root_store" /etc/q9/certstores 2>/dev/null || true
  # A settings file the installation made, left without any value: it goes
  # with the empty keys it holds.
  if [ -e "$state/made-machine-hive" ] && [ -e "$hive" ] && ! grep -q '^[@"]' "$hive"; then
    rm -f "$hive" /etc/q9/.HKEY_LOCAL_MACHINE.reg.lock
    rmdir /etc/q9 2>/dev/null || true
  fi
  # Likewise the machine's list of default applications, left with its section only.
  if [ -e "$state/made-mimeapps" ] && [ -e "$mimeapps" ] && ! grep -qv '^\(\[Default Applications\]\)\?$' "$mimeapps"; then
    rm -f "$mimeapps"
  fi
  # The control cache and the folder above it, when the installation made them and they are empty.
  if [ -e "$state/made-control-cache" ]; then
    rmdir "$control_cache" 2>/dev/null || true
  fi
  # (They may still hold the relay service's log, which stays until a purge.)
  if [ -e "$state/made-service-temp" ]; then
    rmdir "$service_temp" 2>/dev/null || true
    [ -d "$service_temp" ] || rm -f "$state/made-service-temp"
  fi
  if [ -e "$state/made-windows-folder" ]; then
    rmdir "$windows_folder" 2>/dev/null || true
    [ -d "$windows_folder" ] || rm -f "$state/made-windows-folder"
  fi
  rm -f "$state"/category-* "$state/made-machine-hive" "$state/made-mimeapps" "$state/made-control-cache"
  rmdir "$state" 2>/dev/null || true
}

# The relay account and the control group, as system ones (no password, no
# login shell, no home), each made only where none exists; a marker in the
# state folder keeps that the installation made it.
make_accounts() {
  if ! getent group "$control_group" >/dev/null; then
    step "the relay service's control group" addgroup --system --quiet "$control_group" || return 1
    : >"$state/made-group-$control_group" || return 1
  fi
  if ! getent passwd "$relay_account" >/dev/null; then
    step "the relay service's account" adduser --system --quiet --group --no-create-home --home /nonexistent \
      --shell /usr/sbin/nologin --comment "Q9 VPN DNS relay" "$relay_account" || return 1
    : >"$state/made-account-$relay_account" || return 1
  fi
}

# Removes the account and the group the installation made; a group the
# administrator has put users in stays, with those members.
drop_accounts() {
  if [ -e "$state/made-account-$relay_account" ] && command -v deluser >/dev/null; then
    deluser --system --quiet "$relay_account" >/dev/null 2>&1 || true
    delgroup --system --only-if-empty --quiet "$relay_account" >/dev/null 2>&1 || true
  fi
  if [ -e "$state/made-group-$control_group" ] && command -v delgroup >/dev/null; then
    delgroup --system --only-if-empty --quiet "$control_group" >/dev/null 2>&1 || true
  fi
  rm -f "$state/made-account-$relay_account" "$state/made-group-$control_group"
}

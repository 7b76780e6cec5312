# Sourced by the scripts in this folder: installs the Debian packages that are
# missing (apt-get as root, through sudo otherwise). Installs nothing when all
# are present, so it is safe to run any number of times.
#
#   ensure_packages cmake ninja-build ...

ensure_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$package")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    echo "== installing Debian packages: ${missing[*]}"
    local as_root=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "error: need root or sudo to install: ${missing[*]}" >&2
            return 1
        fi
        as_root=(sudo)
    fi
    # A package of another architecture (wine32:i386) needs that
    # architecture added to dpkg first.
    local arch
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
        if [[ $arch != "$(dpkg --print-architecture)" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            "${as_root[@]}" dpkg --add-architecture "$arch"
        fi
    done
    # The lock timeout waits for another apt-get or dpkg instead of failing.
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    "${as_root[@]}" "${apt[@]}" update
    # Postfix is for the tests' private instances only (postfix -c DIR), so
    # it comes on its own, after the rest: debconf's "No configuration"
    # writes no main.cf (without which neither the init script nor the
    # systemd unit starts a system Postfix), and a policy-rc.d that refuses
    # every start, for that install only, where the machine has none of its
    # own, keeps the install from starting one. Dovecot (dovecot-core, for
    # the tests' private SASL services: dovecot -c FILE) comes with it under
    # the same policy.
    local others=() postfix=0 dovecot=0
    for package in "${missing[@]}"; do
        if [[ $package == postfix ]]; then
            postfix=1
        elif [[ $package == dovecot-core ]]; then
            dovecot=1
        else
            others+=("$package")
        fi
    done
    if ((${#others[@]} > 0)); then
        "${as_root[@]}" "${apt[@]}" install -y "${others[@]}" || return
    fi
    local servers=()
    if ((dovecot == 1)); then
        servers+=(dovecot-core)
    fi
    # Another mail system (exim4, ...) would be removed for Postfix: it is
    # left as it is, and the Postfix tests say they are skipped.
    local mta=""
    if ((postfix == 1)); then
        mta=$(dpkg-query -W -f='${Status} ${Package} ${Provides}\n' 2>/dev/null |
            awk '/^install ok installed / && /mail-transport-agent/ { print $4; exit }')
        if [[ -n $mta ]]; then
            echo "== not installing postfix: $mta is this machine's mail system (the Postfix tests are skipped)"
        else
            echo "postfix postfix/main_mailer_type select No configuration" |
                "${as_root[@]}" debconf-set-selections || return
            servers+=(postfix)
        fi
    fi
    if ((${#servers[@]} == 0)); then
        return 0
    fi
    local policy=""
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        policy=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null || return
        "${as_root[@]}" chmod 755 "$policy"
    fi
    local status=0
    "${as_root[@]}" "${apt[@]}" install -y "${servers[@]}" || status=$?
    if [[ -n $policy ]]; then
        "${as_root[@]}" rm -f "$policy"
    fi
    return $status
}

# Everything the builds and tests need.
QUOR_PACKAGES=(
    cmake ninja-build g++ clang binutils pkg-config dpkg-dev
    googletest libgtest-dev libgmock-dev
    libbenchmark-dev libssl-dev openssl libcurl4-openssl-dev libidn2-dev
    mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32
    wine64 wine32:i386
    python3 python3-aiosmtpd time
    ripmime mpack maildrop libmime-tools-perl spamassassin curl
    clang-14 libclang-rt-14-dev valgrind
    groff-base man-db rsyslog
    llvm-14 lld-14 osslsigncode mono-mcs mono-runtime
    nftables iproute2 util-linux
    postfix dovecot-core
)

# Starts a Wine server that stays up for the run, in a prefix of our own under
# the build tree (so that `wineserver -k` at the end touches no other Wine
# session), and initialises the prefix once. A warm server starts a Windows
# program in tens of milliseconds instead of half a second.
# Wine's own paths (package wine64 and its libwine), which need no
# alternatives set up by the wine package.
QUOR_WINE=/usr/lib/wine/wine64
QUOR_WINESERVER=/usr/lib/wine/wineserver
start_wine() {
    export WINEPREFIX="${WINEPREFIX:-$1}"
    export WINEDEBUG="${WINEDEBUG:--all}"
    mkdir -p "$WINEPREFIX"
    "$QUOR_WINESERVER" -p
    QUOR_WINE_STARTED=1
    # Creates the prefix on the first run (without offering Mono or Gecko).
    WINEDLLOVERRIDES="mscoree,mshtml=" "$QUOR_WINE" wineboot --init >/dev/null 2>&1 || true
}

stop_wine() {
    if [[ ${QUOR_WINE_STARTED:-0} == 1 ]]; then
        "$QUOR_WINESERVER" -k 2>/dev/null || true
        QUOR_WINE_STARTED=0
    fi
}

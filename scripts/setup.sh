#!/usr/bin/env bash
# Makes this machine ready to build and test the boot image:
#   1. the Debian packages that the build and every test need, and
#   2. zlib's source, from Debian's own source package, unpacked into
#      third_party/zlib/ (git-ignored).
# Idempotent and quiet when there is nothing to do. As root it installs what
# is missing; otherwise it prints the apt-get line to run and fails.
#
# TOVAK_SETUP_PACKAGES (a space-separated list) replaces the package list;
# it exists only to exercise the missing-package paths.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zlib_dir=$root/third_party/zlib
# Written last when the source is complete; an interrupted unpack leaves
# no marker and is redone.
zlib_marker=$zlib_dir/.tovak-source

say() { printf 'setup.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# What the packages are for:
#   cmake make gcc g++ binutils  the build itself (objdump/nm for the
#                                freestanding object checks)
#   gcc-multilib g++-multilib    -m16 setup code and the -m32 test loader
#                                (32-bit libgcc for their helper routines)
#   clang libclang-rt-14-dev     libFuzzer targets (the fuzzer runtime is
#                                only a recommendation of clang's packages)
#   lld                          lld-link: the hand-over loader test's EFI
#                                application (clang's PE32+ output linked)
#   libgtest-dev                 host unit tests
#   zlib1g-dev                   the system zlib: deflate for building test
#                                fixtures and the benchmark's input
#   qemu-system-x86 ovmf         boot tests on SeaBIOS and 64-bit UEFI
#   ovmf-ia32                    boot tests on 32-bit UEFI firmware
#   mtools                       FAT images for the UEFI boot tests
#   systemd-boot-efi             systemd's EFI stub: a peer hand-over loader
#                                that the boot tests build a unified
#                                kernel image with
#   python3                      the boot-test harness
#   gzip bzip2                   compressing payloads; unpacking zlib's
#                                .orig.tar.bz2
packages=(
    binutils bzip2 clang cmake g++ g++-multilib gcc gcc-multilib gzip
    libclang-rt-14-dev libgtest-dev lld make mtools ovmf ovmf-ia32 python3
    qemu-system-x86 systemd-boot-efi zlib1g-dev
)
if [[ -n ${TOVAK_SETUP_PACKAGES:-} ]]; then
    read -r -a packages <<<"$TOVAK_SETUP_PACKAGES"
fi

# ---------------------------------------------------------------- packages

missing_packages() {
    local installed
    installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
        awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
    local p
    for p in "${packages[@]}"; do
        grep -qxF -- "$p" <<<"$installed" || printf '%s\n' "$p"
    done
}

install_packages() {
    local missing
    mapfile -t missing < <(missing_packages)
    ((${#missing[@]} == 0)) && return 0
    if ((EUID != 0)); then
        say "missing Debian packages: ${missing[*]}"
        say "install them as root, then run this script again:"
        printf 'sudo apt-get install --no-install-recommends %s\n' "${missing[*]}" >&2
        exit 1
    fi
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    mapfile -t missing < <(missing_packages)
    ((${#missing[@]} == 0)) || die "still missing after apt-get install: ${missing[*]}"
}

# ------------------------------------------------------------- zlib source

# Prints deb822 stanzas of type deb-src for every archive that the
# machine's own apt sources name (same URIs, suites, components and
# options such as signed-by), one stanza per URI and suite, without
# duplicates. Reads one-line *.list files and deb822 *.sources files.
apt_main_list=/etc/apt/sources.list
apt_parts_dir=/etc/apt/sources.list.d
derive_source_entries() {
    local main="" parts=""
    eval "$(apt-config shell main Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    apt_main_list=${main:-$apt_main_list}
    apt_parts_dir=${parts:-$apt_parts_dir}
    apt_parts_dir=${apt_parts_dir%/}
    main=$apt_main_list parts=$apt_parts_dir
    local one_line=() deb822=() f
    [[ -f $main ]] && one_line+=("$main")
    for f in "$parts"/*.list; do [[ -f $f ]] && one_line+=("$f"); done
    for f in "$parts"/*.sources; do [[ -f $f ]] && deb822+=("$f"); done
    {
        if ((${#one_line[@]})); then awk -v form=list "$entries_awk" "${one_line[@]}"; fi
        if ((${#deb822[@]})); then awk -v form=deb822 "$entries_awk" "${deb822[@]}"; fi
    } | awk -v form=dedup "$entries_awk"
}

# Both input forms become records "uri<TAB>suite<TAB>components<TAB>options",
# options being "name: value" lines joined with \001 (a deb822 value can
# span lines, as an inline signing key does); form=dedup turns unique
# records into stanzas.
entries_awk='
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
# Options that only concern binary indexes are left out.
function binary_only(name) {
    return name ~ /^(arch|lang|target|architectures|languages|targets)([+-])?$/
}
function emit(uris, suites, comps, opts,    nu, ns, u, s, uri, suite) {
    nu = split(uris, uri, /[ \t]+/)
    ns = split(suites, suite, /[ \t]+/)
    for (u = 1; u <= nu; u++)
        for (s = 1; s <= ns; s++)
            if (uri[u] != "" && suite[s] != "" && uri[u] !~ /^cdrom:/)
                printf "%s\t%s\t%s\t%s\n", uri[u], suite[s], comps, opts
}
# One-line form: type [options] uri suite [component...]
form == "list" {
    line = $0
    sub(/#.*/, "", line)
    line = trim(line)
    if (line !~ /^deb(-src)?[ \t]/) next
    sub(/^deb(-src)?[ \t]+/, "", line)
    opts = ""
    if (substr(line, 1, 1) == "[") {
        end = index(line, "]")
        if (end == 0) next
        n = split(substr(line, 2, end - 2), o, /[ \t]+/)
        for (i = 1; i <= n; i++) {
            eq = index(o[i], "=")
            if (eq == 0) continue
            name = substr(o[i], 1, eq - 1)
            if (binary_only(name)) continue
            opts = opts (opts == "" ? "" : "\001") name ": " substr(o[i], eq + 1)
        }
        line = trim(substr(line, end + 1))
    }
    n = split(line, w, /[ \t]+/)
    if (n < 2) next
    comps = ""
    for (i = 3; i <= n; i++) comps = comps (comps == "" ? "" : " ") w[i]
    emit(w[1], w[2], comps, opts)
    next
}
# deb822 form: stanzas of "Field: value" lines, continuation lines start
# with white space, "#" lines are comments, blank lines end a stanza.
function flush_stanza(    i, n, t, k, name, usable, opts) {
    if (nfields == 0) return
    n = split(field["types"], t, /[ \t]+/)
    usable = 0
    for (i = 1; i <= n; i++) if (t[i] == "deb" || t[i] == "deb-src") usable = 1
    if (tolower(field["enabled"]) == "no") usable = 0
    if (usable) {
        opts = ""
        for (i = 1; i <= nfields; i++) {
            name = order[i]
            if (name ~ /^(types|uris|suites|components|enabled)$/ || binary_only(name)) continue
            opts = opts (opts == "" ? "" : "\001") label[name] ": " field[name]
        }
        emit(field["uris"], field["suites"], field["components"], opts)
    }
    for (k in field) delete field[k]
    nfields = 0
    current = ""
}
form == "deb822" && FNR == 1 { flush_stanza() }
form == "deb822" && /^[ \t]*$/ { flush_stanza(); next }
form == "deb822" && /^#/ { next }
form == "deb822" && /^[ \t]/ {
    # Folded value: URIs, suites and components join with a space; other
    # fields keep their lines (an inline key needs them).
    if (current ~ /^(uris|suites|components|types)$/) field[current] = field[current] " " trim($0)
    else if (current != "") field[current] = field[current] "\001" $0
    next
}
form == "deb822" {
    colon = index($0, ":")
    if (colon == 0) next
    current = tolower(trim(substr($0, 1, colon - 1)))
    if (!(current in field)) order[++nfields] = current
    label[current] = trim(substr($0, 1, colon - 1))
    field[current] = trim(substr($0, colon + 1))
    next
}
form == "dedup" {
    split($0, r, "\t")
    key = r[1] "\t" r[2] "\t" r[3]
    if (key in seen) next
    seen[key] = 1
    print "Types: deb-src"
    print "URIs: " r[1]
    print "Suites: " r[2]
    if (r[3] != "") print "Components: " r[3]
    if (r[4] != "") { gsub(/\001/, "\n", r[4]); print r[4] }
    print ""
}
END { if (form == "deb822") flush_stanza() }
'

fetch_zlib() {
    [[ -f $zlib_marker ]] && return 0

    local work
    work=$(mktemp -d "${TMPDIR:-/tmp}/tovak-zlib.XXXXXX")
    # shellcheck disable=SC2064  # expand $work now
    trap "rm -rf '$work'" EXIT
    mkdir -p "$work"/{parts,lists/partial,cache/archives/partial,download}
    derive_source_entries >"$work/deb-src.sources"
    [[ -s $work/deb-src.sources ]] ||
        die "no usable deb or deb-src entry in $apt_main_list, $apt_parts_dir/*.list or $apt_parts_dir/*.sources: cannot fetch zlib's source package"

    # apt works only on these private files; the machine's own lists,
    # caches and configuration stay as they are. The machine's hooks after
    # an index update (cache refreshes of other tools) have nothing to do
    # with these lists and are left out.
    printf '#clear APT::Update::%s;\n' Pre-Invoke Post-Invoke Post-Invoke-Success >"$work/apt.conf"
    local apt_opts=(
        -c "$work/apt.conf"
        -o "Dir::Etc::SourceList=$work/deb-src.sources"
        -o "Dir::Etc::SourceParts=$work/parts"
        -o "Dir::State::Lists=$work/lists"
        -o "Dir::Cache=$work/cache"
        -o "APT::Get::Only-Source=true"
    )
    if ((EUID == 0)) && id _apt >/dev/null 2>&1; then
        # Let apt's unprivileged download user write the download directory.
        chmod 755 "$work"
        chown _apt "$work/download"
    fi

    say "fetching Debian's zlib source package"
    apt-get "${apt_opts[@]}" -qq update ||
        die "apt-get update over the deb-src entries derived from the machine's apt sources failed (entries in $work/deb-src.sources)"

    # Newest version first; an archive that lists a version but cannot
    # serve its files makes us fall back to the next one.
    local versions=() v sorted=()
    mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc zlib 2>/dev/null |
        awk '/^Package: / { p = $2 } /^Version: / && p == "zlib" { print $2 }' | sort -u)
    ((${#versions[@]})) || die "no archive in the machine's apt sources offers the source package zlib"
    for v in "${versions[@]}"; do
        local i=${#sorted[@]}
        sorted+=("$v")
        while ((i > 0)) && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
            sorted[i]=${sorted[i - 1]}
            sorted[i - 1]=$v
            i=$((i - 1))
        done
    done

    local got=""
    for v in "${sorted[@]}"; do
        rm -f "$work"/download/*
        if (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only "zlib=$v" \
            >"$work/source.log" 2>&1); then
            got=$v
            break
        fi
    done
    [[ -n $got ]] || {
        cat "$work/source.log" >&2
        die "could not download any version of zlib's source package (${sorted[*]})"
    }

    local orig=("$work"/download/*.orig.tar.*)
    [[ ${#orig[@]} -eq 1 && -f ${orig[0]} ]] || die "zlib $got: no single .orig tarball among the downloaded files"

    # Unpack next to the final place and rename, so that third_party/zlib
    # is either complete or absent.
    mkdir -p "$root/third_party"
    local stage
    stage=$(mktemp -d "$root/third_party/.zlib.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$work' '$stage'" EXIT
    tar -xf "${orig[0]}" -C "$stage" --strip-components=1 --no-same-owner
    [[ -f $stage/inflate.c && -f $stage/zlib.h ]] || die "zlib $got: the tarball holds no inflate.c/zlib.h at its top"
    chmod 755 "$stage"
    printf 'zlib %s %s\n' "$got" "${orig[0]##*/}" >"$stage/.tovak-source"
    rm -rf "$zlib_dir"
    mv "$stage" "$zlib_dir"
    say "zlib $got unpacked into third_party/zlib"
}

install_packages
fetch_zlib

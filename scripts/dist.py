#!/usr/bin/python3
"""The Windows release zip: build it, and check one.

  dist.py build WIN_BUILD OUT_DIR   writes OUT_DIR/Brenvale-<version>-windows-x64.zip
  dist.py check WIN_BUILD ZIP       checks that zip against the build it came from

WIN_BUILD is the mingw-w64 build folder (make windows); its release.json says
the version, the exe, its link map and the library prefix.

THIRD-PARTY-NOTICES.txt is derived from the link: every library archive and
start-up object the linker pulled into Brenvale.exe (its -Map file), and every
header outside our sources that the exe's objects included (ninja's record of
them), must match an entry of release/third-party.json, or the build stops.
So a library cannot ship without its notice.

The zip is reproducible: entries sorted by name, every timestamp the commit
time of HEAD (or SOURCE_DATE_EPOCH), no extra fields, fixed compression.
Entries are marked as made on Unix (mode 644 and the archive attribute) and a
name that is not ASCII carries the UTF-8 flag (general purpose bit 11): made
on MS-DOS, Info-ZIP unzip on Linux and macOS reads such a name in an OEM code
page whatever the flag says, and 7-Zip and Explorer go by the flag.
Text files are UTF-8 with CRLF line ends, and those that hold anything but
ASCII start with a byte-order mark, so Notepad shows them right on any
Windows 10. SHA256SUMS stays without one, so that sha256sum -c reads it.
"""
import datetime
import fnmatch
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GUIDE = "使用说明.txt"
NOTICES = "THIRD-PARTY-NOTICES.txt"
# External attributes: a regular file with mode 644 for Unix readers in the
# high half, FILE_ATTRIBUTE_ARCHIVE, as Windows' own tools set it, in the low.
MADE_ON_UNIX = 3
FILE_ATTRIBUTES = (0o100644 << 16) | 0x20
UTF8_NAME = 0x800  # general purpose bit 11: the name is UTF-8


class DistError(Exception):
    pass


def load_release(win_build):
    path = os.path.join(win_build, "release.json")
    if not os.path.exists(path):
        raise DistError(f"{path} is missing: run make windows first")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_table():
    with open(os.path.join(SOURCE, "release", "third-party.json"), encoding="utf-8") as f:
        return json.load(f)["components"]


# ---------------------------------------------------------------- the link


def linked_inputs(map_text, build_dir):
    """Archives with members in the exe, and object files loaded outside
    the build folder, as normalised absolute paths (build-folder archives
    are returned separately, with the members taken from each)."""
    archives, ours, objects = set(), {}, set()
    in_members = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members and (line.startswith("Discarded input sections") or line.startswith("Allocating common")
                           or line.startswith("Memory Configuration")):
            in_members = False
        if in_members and line and not line[0].isspace():
            # "archive(member)", and the referencing file after it when it fits.
            m = re.match(r"^(.*?\.a)\(([^()]*)\)(\s|$)", line)
            if not m:
                continue
            archive = m.group(1)
            if not os.path.isabs(archive):
                ours.setdefault(os.path.normpath(os.path.join(build_dir, archive)), set()).add(m.group(2))
            else:
                archives.add(os.path.normpath(archive))
        if line.startswith("LOAD "):
            path = line[5:].strip()
            if path.endswith(".o") and os.path.isabs(path):
                objects.add(os.path.normpath(path))
    return archives, ours, objects


def our_objects(build_dir, map_text):
    """The exe's own object files (relative to the build folder): those
    loaded directly and the members taken from our own archives."""
    _, ours, _ = linked_inputs(map_text, build_dir)
    direct = set()
    for line in map_text.splitlines():
        if line.startswith("LOAD "):
            path = line[5:].strip()
            if not os.path.isabs(path) and path.endswith(".obj"):
                direct.add(path)
    members = {m for ms in ours.values() for m in ms}
    return direct, members


def headers_read(build_dir, map_text):
    """Every header the exe's objects included, from ninja's deps log."""
    direct, members = our_objects(build_dir, map_text)
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    headers, current, seen = set(), None, set()
    for line in out.splitlines():
        if line and not line[0].isspace():
            target = line.split(":", 1)[0]
            current = target in direct or os.path.basename(target) in members
            if current:
                seen.add(target if target in direct else os.path.basename(target))
        elif current and line.strip():
            headers.add(os.path.normpath(os.path.join(build_dir, line.strip())))
    missing = (direct | members) - seen
    if missing:
        raise DistError("ninja has no record of the headers of " + ", ".join(sorted(missing)))
    return headers


def owners(paths):
    """The Debian package that installed each path (dpkg -S), or None."""
    out = {}
    paths = sorted(paths)
    for k in range(0, len(paths), 200):
        r = subprocess.run(["dpkg", "-S", *paths[k:k + 200]], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            package, _, path = line.partition(": ")
            for name in package.split(", "):
                out.setdefault(path, name.split(":")[0])
    return {p: out.get(p) for p in paths}


def classify(table, release, archives, objects, headers):
    """Maps each linked input to its component; raises on any that has none."""
    prefix = os.path.normpath(release["prefix"]) + "/"
    include = prefix + "include/"
    source_dir = os.path.normpath(release["source_dir"]) + "/"
    build_dir = os.path.normpath(release["build_dir"]) + "/"
    used, unknown = {}, []

    def in_prefix(path, kind):
        if kind == "library":
            name = os.path.basename(path)
            return next((c for c in table if "source" in c and name in c.get("archives", [])), None)
        rel = path[len(include):] if path.startswith(include) else None
        return next((c for c in table if rel is not None and any(
            rel == h or (h.endswith("/") and rel.startswith(h)) for h in c.get("headers", []))), None)

    inputs = [(p, "library") for p in sorted(archives | objects)]
    inputs += [(p, "header") for p in sorted(headers)
               if not (p.startswith(source_dir) and not p.startswith(build_dir))]  # not ours
    package_of = owners([p for p, _ in inputs if not p.startswith(prefix)])
    for path, kind in inputs:
        if path.startswith(prefix):
            c = in_prefix(path, kind)
        else:
            c = next((c for c in table if package_of.get(path) in c.get("debs", [])), None)
        if c is None:
            unknown.append(f"{kind} {path}")
        else:
            used.setdefault(c["name"], set()).add(os.path.basename(path) if kind == "library" else "headers")
    if unknown:
        raise DistError("no notice in release/third-party.json for:\n  " + "\n  ".join(unknown))
    return used


def components_in_exe(release):
    with open(release["map"], encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    archives, _, objects = linked_inputs(map_text, release["build_dir"])
    headers = headers_read(release["build_dir"], map_text)
    table = load_table()
    used = classify(table, release, archives, objects, headers)
    return [c for c in table if c["name"] in used], used


# ---------------------------------------------------------------- notices


def source_tree(release, package):
    src = os.path.join(os.path.dirname(os.path.normpath(release["prefix"])), "src")
    dirs = sorted(d for d in os.listdir(src) if re.match(re.escape(package) + r"-\d", d)
                  and os.path.isdir(os.path.join(src, d)))
    dscs = sorted(d for d in os.listdir(src) if d.startswith(package + "_") and d.endswith(".dsc"))
    # A source of which the archive serves only the upstream tarball.
    tarballs = sorted(d for d in os.listdir(src) if d.startswith(package + "_") and ".orig.tar." in d)
    if dirs and not dscs and tarballs:
        return os.path.join(src, dirs[-1]), f"Debian's upstream tarball {tarballs[-1]}"
    if not dirs or not dscs:
        raise DistError(f"Debian source package {package} is not unpacked under {src}")
    version = dscs[-1][len(package) + 1:-4]
    return os.path.join(src, dirs[-1]), f"Debian source package {package} {version}"


def deb_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    if r.returncode != 0:
        raise DistError(f"Debian package {package} is not installed")
    return f"Debian package {package} {r.stdout}"


def text_of(release, c, t):
    if "path" in t:
        tree, _ = source_tree(release, c["source"])
        path = os.path.join(tree, t["path"])
    elif "doc" in t:
        path = os.path.join("/usr/share/doc", c["debs"][0], t["doc"])
    else:
        path = t["file"]
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "from" in t:
        lines = text.splitlines()
        try:
            start = next(i for i, l in enumerate(lines) if l.strip() == t["from"])
            end = next(i for i in range(start, len(lines)) if lines[i].strip() == t["to"])
        except StopIteration:
            raise DistError(f"{path} no longer holds the lines from '{t['from']}' to '{t['to']}'")
        text = "\n".join(lines[start:end + 1]) + "\n"
    return text.rstrip() + "\n"


def notices(release, components, used):
    rule = "=" * 78
    out = [f"Brenvale {release['version']}: third-party notices", "",
           "Brenvale.exe contains the following software, linked into it when it was built.",
           "Each section names the component, the Debian package it comes from, what",
           "Brenvale uses it for, what of it is in the exe, and its licence text.", ""]
    for c in components:
        out.append("  - " + c["name"])
    out.append("")
    for c in components:
        origin = source_tree(release, c["source"])[1] if "source" in c else deb_version(c["debs"][0])
        parts = sorted(p for p in used[c["name"]] if p != "headers")
        if "headers" in used[c["name"]]:
            parts.append("code from its headers")
        out += [rule, c["name"], rule, "",
                f"From:       {origin}", f"Used for:   {c['use']}",
                *textwrap.wrap("In the exe: " + ", ".join(parts), 78, subsequent_indent=" " * 12), ""]
        if "intro" in c:
            out += [*textwrap.wrap(c["intro"], 78), ""]
        for t in c["texts"]:
            out += [text_of(release, c, t), ""]
    return "\n".join(out).rstrip() + "\n"


# ---------------------------------------------------------------- the zip


def windows_text(text):
    """UTF-8, CRLF; a byte-order mark when the text is not plain ASCII."""
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    return data if text.isascii() else b"\xef\xbb\xbf" + data


def release_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        r = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True)
        epoch = r.stdout.strip() if r.returncode == 0 else ""
    if not epoch:
        raise DistError("no commit time: set SOURCE_DATE_EPOCH outside a git checkout")
    t = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return (max(t.year, 1980), t.month, t.day, t.hour, t.minute, t.second - t.second % 2)


def zip_name(version):
    return f"Brenvale-{version}-windows-x64.zip"


def build(win_build, out_dir):
    release = load_release(win_build)
    version = release["version"]
    components, used = components_in_exe(release)
    with open(release["exe"], "rb") as f:
        exe = f.read()
    with open(os.path.join(SOURCE, "release", GUIDE), encoding="utf-8") as f:
        guide = f.read().replace("@VERSION@", version)
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    files = {
        "Brenvale.exe": exe,
        GUIDE: windows_text(guide),
        "LICENSE": windows_text(licence),
        NOTICES: windows_text(notices(release, components, used)),
    }
    sums = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\n" for n in sorted(files))
    files["SHA256SUMS"] = sums.replace("\n", "\r\n").encode("utf-8")

    when = release_time()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name in sorted(files):
            info = zipfile.ZipInfo(name, date_time=when)
            info.create_system = MADE_ON_UNIX
            info.external_attr = FILE_ATTRIBUTES
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, files[name], compresslevel=9)
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, zip_name(version))
    with open(path + ".part", "wb") as f:
        f.write(buf.getvalue())
    os.replace(path + ".part", path)
    digest = hashlib.sha256(buf.getvalue()).hexdigest()
    print(f"dist: {path} ({len(buf.getvalue())} bytes, sha256 {digest})")
    print("dist: notices for " + ", ".join(c["name"] for c in components))


# ---------------------------------------------------------------- check


def check(win_build, zip_path):
    """Checks a built zip; returns the list of problems (empty when good)."""
    import pefile  # Debian's python3-pefile

    release = load_release(win_build)
    version = release["version"]
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(what)

    expect(os.path.basename(zip_path) == zip_name(version), f"zip name {os.path.basename(zip_path)}")
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        files = {n: z.read(n) for n in names}
    expect(names == sorted(names), f"entries not sorted: {names}")
    expect(sorted(names) == sorted(["Brenvale.exe", GUIDE, "LICENSE", NOTICES, "SHA256SUMS"]),
           f"entries: {names}")
    expect(len({i.date_time for i in infos}) == 1, "entries have different timestamps")
    expect(all(not i.extra and i.external_attr == FILE_ATTRIBUTES and i.create_system == MADE_ON_UNIX for i in infos),
           "entries carry extra fields, or are not made-on-Unix files of mode 644")
    expect(all(bool(i.flag_bits & UTF8_NAME) == (not i.filename.isascii()) for i in infos),
           "a name that is not ASCII lacks the UTF-8 flag (or an ASCII one has it)")

    # Text files as Notepad needs them.
    for n in names:
        if n == "Brenvale.exe":
            continue
        data = files[n]
        body = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            problems.append(f"{n} is not UTF-8")
            continue
        expect(data.startswith(b"\xef\xbb\xbf") == (not text.isascii() and n != "SHA256SUMS"),
               f"{n}: byte-order mark wrong")
        expect(text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""), f"{n}: line ends not CRLF")
    guide = files.get(GUIDE, b"").decode("utf-8", "replace")
    expect(f"Brenvale {version}" in guide and "--version" in guide and "PowerShell" in guide,
           f"{GUIDE} lacks the version or the usage")

    # SHA256SUMS names every other file with its hash.
    sums = {}
    for line in files.get("SHA256SUMS", b"").decode("utf-8").splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    expect(sums == {n: hashlib.sha256(files[n]).hexdigest() for n in names if n != "SHA256SUMS"},
           "SHA256SUMS does not match the files")

    # The exe is the one built, and says its version in its resources.
    with open(release["exe"], "rb") as f:
        expect(files.get("Brenvale.exe") == f.read(), "Brenvale.exe differs from the build's")
    pe = pefile.PE(data=files["Brenvale.exe"])
    expect(pe.FILE_HEADER.TimeDateStamp == 0, "the PE header carries a link time")
    strings = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    want = {"FileVersion": version, "ProductVersion": version, "ProductName": "Brenvale",
            "OriginalFilename": "Brenvale.exe"}
    for key, value in want.items():
        expect(strings.get(key) == value, f"VERSIONINFO {key} = {strings.get(key)!r}, not {value!r}")
    for key in ("FileDescription", "LegalCopyright"):
        expect(bool(strings.get(key)), f"VERSIONINFO {key} is empty")
    expect("Brenvale developers" in strings.get("LegalCopyright", ""), "LegalCopyright names no holder")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(x) for x in version.split(".")] + [0]
    expect([fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
            fixed.FileVersionLS & 0xFFFF] == numbers[:4], "VERSIONINFO FILEVERSION numbers")

    manifest = None
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if rtype.id == 24:  # RT_MANIFEST
            leaf = rtype.directory.entries[0].directory.entries[0].data.struct
            manifest = pe.get_data(leaf.OffsetToData, leaf.Size).decode("utf-8")
    expect(manifest is not None, "no application manifest")
    manifest = manifest or ""
    for needle in ('<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<',
                   '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8<',
                   '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                   f'version="{".".join(str(n) for n in numbers[:4])}"'):
        expect(needle in manifest, f"manifest lacks {needle}")

    # Every component the link pulled in has its section and licence text.
    notices_text = files.get(NOTICES, b"").decode("utf-8", "replace")
    components, _ = components_in_exe(release)
    rule = "=" * 78
    for c in components:
        expect(f"{rule}\r\n{c['name']}\r\n{rule}" in notices_text, f"{NOTICES} has no section for {c['name']}")
        for t in c["texts"]:
            first = text_of(release, c, t).strip().splitlines()[0]
            expect(first in notices_text, f"{NOTICES} lacks the licence text of {c['name']}")
    titles = re.findall(r"^={78}\r\n(.+)\r\n={78}\r\n", notices_text, re.M)
    expect(titles == [c["name"] for c in components], f"{NOTICES} has sections {titles}")
    return problems


def self_test(win_build):
    """The notice gate refuses a library it has no entry for, and one in
    a folder it does not know; it accepts the real link."""
    release = load_release(win_build)
    table = load_table()
    failures = []
    for extra in [os.path.join(release["prefix"], "lib", "libunknown.a"),
                  "/usr/x86_64-w64-mingw32/lib/libunknown.a", "/opt/elsewhere/lib/libcurl.a"]:
        try:
            classify(table, release, {extra}, set(), set())
            failures.append(f"the notice gate let {extra} through")
        except DistError:
            pass
    try:
        classify(table, release, set(), set(), {os.path.join(release["prefix"], "include", "newlib", "x.h")})
        failures.append("the notice gate let an unknown header through")
    except DistError:
        pass
    return failures


def main(argv):
    if len(argv) != 4 or argv[1] not in ("build", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[1] == "build":
            build(argv[2], argv[3])
            return 0
        problems = self_test(argv[2]) + check(argv[2], argv[3])
    except DistError as e:
        print(f"dist: {e}", file=sys.stderr)
        return 1
    for p in problems:
        print(f"dist check: {p}", file=sys.stderr)
    if not problems:
        print(f"dist check: {argv[3]} is good")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

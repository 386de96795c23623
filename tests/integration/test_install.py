# SPDX-License-Identifier: GPL-2.0-or-later
"""Installing: `cmake --install` into a staging root puts every file where it
belongs with its mode; the Debian package CPack builds from the same rules
names the runtime libraries (and no test tool), installs with dpkg, runs its
service as the unit says (capabilities, no new privileges, a read-only system
with only its runtime directory writable) inside a private namespace, checks
its rules, and leaves nothing behind when purged."""
import gzip
import os
import re
import signal
import subprocess
import tempfile

import pytest

from conftest import BUILD, LineReader, run

UNIT = "usr/lib/systemd/system/nfqfilter.service"
FILES = {  # path in the root: mode
    "usr/sbin/nfqfilter": 0o755,
    "usr/sbin/nfqctl": 0o755,
    UNIT: 0o644,
    "etc/nfqfilter/rules.conf": 0o644,
    "etc/default/nfqfilter": 0o644,
    "usr/share/man/man8/nfqctl.8.gz": 0o644,
    "usr/share/man/man8/nfqfilter.8.gz": 0o644,
    "usr/share/man/man5/nfqfilter-rules.5.gz": 0o644,
    "usr/share/doc/nfqfilter/README.md": 0o644,
    "usr/share/doc/nfqfilter/LICENSE": 0o644,
    "usr/share/doc/nfqfilter/copyright": 0o644,
    "usr/share/doc/nfqfilter/examples/demo.rules": 0o644,
    "usr/share/doc/nfqfilter/examples/web.rules": 0o644,
}


def unit_settings(text):
    """Key -> list of values of a unit file (keys may repeat)."""
    out = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            out.setdefault(key, []).append(value)
    return out


def test_cmake_install_into_a_staging_root(tmp_path):
    root = tmp_path / "root"
    env = dict(os.environ, DESTDIR=str(root))
    subprocess.run(["cmake", "--install", BUILD], env=env, check=True, capture_output=True)
    found = {str(p.relative_to(root)): p.stat().st_mode & 0o7777 for p in root.rglob("*") if p.is_file()}
    assert found == FILES
    unit = unit_settings((root / UNIT).read_text())
    assert unit["ExecStart"] == ["/usr/sbin/nfqctl run --rules /etc/nfqfilter/rules.conf $NFQCTL_OPTIONS"]
    assert unit["ExecReload"] == ["/bin/kill -HUP $MAINPID"]
    assert unit["Restart"] == ["on-failure"]
    assert unit["CapabilityBoundingSet"] == ["CAP_NET_ADMIN CAP_NET_RAW"]
    for key, value in (("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("PrivateTmp", "yes"),
                       ("ProtectHome", "yes"), ("RuntimeDirectory", "nfqctl")):
        assert unit[key] == [value], key
    # The example rules it ships are valid, and so is every man page.
    assert run(str(root / "usr/sbin/nfqctl"), "check", str(root / "etc/nfqfilter/rules.conf")).returncode == 0
    for page in [p for p in FILES if "/man/" in p]:
        text = gzip.decompress((root / page).read_bytes()).decode()
        r = run("groff", "-man", "-Tutf8", "-ww", "-z", input=text, check=False)
        assert r.returncode == 0 and r.stderr == "", (page, r.stderr)
    # The shipped defaults filter no port the filter cannot read (TLS).
    options = re.search(r'^NFQCTL_OPTIONS="(.*)"$', (root / "etc/default/nfqfilter").read_text(), re.M)
    assert "443" not in options.group(1).split("--tcp")[1].split()[0]
    # Debian's machine-readable copyright file, naming the licence.
    copyright_text = (root / "usr/share/doc/nfqfilter/copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    assert "License: GPL-2.0-or-later" in copyright_text


def test_the_man_page_names_every_option_of_nfqctl(tmp_path):
    nfqctl = os.path.join(BUILD, "nfqctl")
    page = open(os.path.join(BUILD, "man", "nfqctl.8")).read().replace("\\-", "-")
    for verb in ("run", "check", "encode"):
        options = set(re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z-]+)", run(nfqctl, verb, "--help").stdout, re.M)) - {"--help"}
        assert verb != "run" or "--allow-one-way" in options
        missing = sorted(o for o in options if o not in page)
        assert missing == [], (verb, missing)


@pytest.fixture
def package(tmp_path):
    out = tmp_path / "pkg"
    r = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", str(out),
            check=False, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = out.glob("nfqfilter_*_amd64.deb")
    return deb


def control_field(deb, field):
    return run("dpkg-deb", "-f", str(deb), field).stdout.strip()


def start_service(ns):
    """The unit's ExecStart as systemd would run it: its environment file, its
    capability bounding set, no new privileges, / read-only but for the runtime
    directory, a private /tmp."""
    env = {}
    for line in open("/etc/default/nfqfilter"):
        m = re.match(r'^([A-Z_]+)="?(.*?)"?$', line.strip())
        if m:
            env[m.group(1)] = m.group(2)
    argv = ["/usr/sbin/nfqctl", "run", "--rules", "/etc/nfqfilter/rules.conf", *env["NFQCTL_OPTIONS"].split()]
    script = ("mount --make-rprivate / && mount -t tmpfs tmpfs /tmp && mkdir -p /run/nfqctl && "
              "mount -t tmpfs tmpfs /run/nfqctl && mount -o remount,bind,ro / && "
              'exec setpriv --bounding-set=-all,+net_admin,+net_raw --no-new-privs "$@"')
    return ns.popen("unshare", "--mount", "sh", "-c", script, "sh", *argv, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_the_package_installs_runs_its_service_and_purges_clean(package, netns):
    if run("dpkg-query", "-W", "nfqfilter", check=False).returncode == 0:
        pytest.skip("a nfqfilter package is installed on this machine already; not touching it")
    maintainer = control_field(package, "Maintainer")
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", maintainer), maintainer
    assert "localhost" not in maintainer
    depends = control_field(package, "Depends")
    for needed in ("libhyperscan5", "libtins4.0", "libmnl0", "libnetfilter-queue1", "iptables"):
        assert re.search(rf"(^|, ){re.escape(needed)}( |,|$)", depends), depends
    for test_tool in ("gtest", "gmock", "benchmark", "clang", "llvm", "scapy", "pytest", "prometheus,", "iperf"):
        assert test_tool not in depends + ",", depends

    r = run("dpkg", "-i", str(package), check=False)
    try:
        assert r.returncode == 0, r.stdout + r.stderr
        listed = [l for l in run("dpkg", "-L", "nfqfilter").stdout.splitlines() if os.path.isfile(l)]
        assert sorted(l.lstrip("/") for l in listed) == sorted(FILES)
        for path in ("/usr/sbin/nfqfilter", "/usr/sbin/nfqctl"):
            assert run(path, "--version").stdout.strip() == os.path.basename(path) + " " + control_field(package, "Version")
        assert run("/usr/sbin/nfqctl", "check", "/etc/nfqfilter/rules.conf").returncode == 0
        verify = run("systemd-analyze", "verify", "--man=no", "/" + UNIT, check=False)
        assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")

        svc = start_service(netns)
        out, err = LineReader(svc.stdout), LineReader(svc.stderr)
        try:
            try:
                out.wait_for(lambda l: " filtering tcp 80 on INPUT,OUTPUT " in l, 30)
                svc.send_signal(signal.SIGHUP)  # ExecReload
                out.wait_for(lambda l: "reloading /etc/nfqfilter/rules.conf (SIGHUP)" in l, 20)
            except AssertionError:
                raise AssertionError(f"stdout {out.snapshot()!r}\nstderr {err.snapshot()!r}")
            svc.send_signal(signal.SIGTERM)
            assert svc.wait(20) == 0
            rules = netns.exec("iptables", "-S").stdout + netns.exec("ip6tables", "-S").stdout
            assert "NFQCTL" not in rules  # its chains went with it
            assert "nfqfilter: " not in "".join(err.snapshot())
        finally:
            if svc.poll() is None:
                svc.kill()
                svc.wait()
    finally:
        purge = run("dpkg", "--purge", "nfqfilter", check=False)
    assert purge.returncode == 0, purge.stdout + purge.stderr
    assert run("dpkg-query", "-W", "nfqfilter", check=False).returncode != 0
    left = [p for p in list(FILES) + ["etc/nfqfilter"] if os.path.exists("/" + p)]
    assert left == []

"""The demo's scenarios and how one runs: the plug-in's settings written
into the Wine registry, the host application stand-in started under Wine
with its script, the journal followed as it grows, and a summary printed.
"""
import base64
import json
import os
import shutil
import subprocess
import time

from .frames import FrameNames, frame_of, name_frames
from .journal import args_of, exit_text, progress_line, read_journal, relaunch_pending, stack_documents
from lagtriage import report as triage_report  # noqa: E402 (journal puts the triage tool on the path)

PLUGIN_KEY = r"HKEY_CURRENT_USER\Software\Tarnwell\Viveze\6.0\plugins\lagscout"


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def say(text=""):
    print(text, flush=True)


class Scenario:
    def __init__(self, key, title, story, settings, app_settings, script, arguments=(), timeout=120,
                 program="zyn.exe", environment=None, expect_exit=None):
        self.key, self.title, self.story = key, title, story
        self.settings, self.app_settings = settings, app_settings
        self.script, self.arguments = script, list(arguments)
        self.timeout, self.program = timeout, program
        self.environment = environment or {}
        self.expect_exit = expect_exit


def reg_file(scenario, temp=None):
    lines = ["Windows Registry Editor Version 5.00", "",
             r"[-HKEY_CURRENT_USER\Software\Tarnwell]", "", r"[-HKEY_CURRENT_USER\Software\tarnwell]", ""]

    def block(key, values):
        lines.append("[%s]" % key)
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\")))
        lines.append("")

    block(PLUGIN_KEY, scenario.settings)
    if scenario.app_settings:
        block(PLUGIN_KEY + "\\zyn", scenario.app_settings)
    if temp:
        # Wine gives every process TEMP and TMP from the user's environment
        # key, whatever the caller passed, so the scenario's own temporary
        # folder (where the block-info directories go) is set there too.
        block(r"HKEY_CURRENT_USER\Environment", {"TEMP": temp, "TMP": temp})
    return "\r\n".join(lines) + "\r\n"


def run_scenario(scenario, bin_dir, out_dir, index, total, symbols=None):
    """symbols: the triage tool's symbol path for the frames (default: the bin folder)."""
    work = os.path.join(out_dir, scenario.key)
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("journal", "office", "home", "temp", "plugins"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    say("[%d/%d] %s" % (index, total, scenario.title))
    say("      " + scenario.story)
    relaunch = os.path.join(work, "relaunch.txt")
    with open(relaunch, "w", encoding="utf-8") as handle:
        handle.write("pump 2000\nquit\n")
    command_text = "$PATH_APP$ --script " + win_path(relaunch)
    for values in (scenario.settings, scenario.app_settings):
        for name, value in values.items():
            if isinstance(value, str) and "{RELAUNCH}" in value:
                values[name] = value.replace("{RELAUNCH}", base64.b64encode(command_text.encode("utf-8")).decode("ascii"))
    with open(os.path.join(work, "settings.reg"), "w", encoding="utf-16") as handle:
        handle.write(reg_file(scenario, win_path(os.path.join(work, "temp"))))
    subprocess.run(["wine", "regedit", "/S", win_path(os.path.join(work, "settings.reg"))],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(os.path.join(work, "script.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(scenario.script))

    env = dict(os.environ)
    env.update({
        "LAGSCOUT_JOURNAL": win_path(os.path.join(work, "journal")),
        "LAGSCOUT_LUMO_ROOT": win_path(work),
        "TEMP": win_path(os.path.join(work, "temp")),
        "TMP": win_path(os.path.join(work, "temp")),
    })
    env.update(scenario.environment)
    started = time.time()
    command = ["wine", os.path.join(bin_dir, "hostrunner.exe"), win_path(os.path.join(bin_dir, scenario.program)), "--script",
               win_path(os.path.join(work, "script.txt"))] + scenario.arguments
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    journal_dir = os.path.join(work, "journal")
    seen = 0
    deadline = started + scenario.timeout
    while process.poll() is None and time.time() < deadline:
        time.sleep(0.5)
        records = read_journal(journal_dir)
        for record in records[seen:]:
            line = progress_line(record, started)
            if line:
                say("      %5.1fs  %s" % (record.get("t", 0) / 1000.0 - started, line))
        seen = len(records)
    if process.poll() is None:
        process.kill()
        say("      (the host did not end within %d s and was stopped)" % scenario.timeout)
    # A relaunched host or a dump program may still be finishing.
    settle = time.time() + 20
    while time.time() < settle:
        time.sleep(0.5)
        records = read_journal(journal_dir)
        if len(records) == seen and not relaunch_pending(records):
            break
        for record in records[seen:]:
            line = progress_line(record, started)
            if line:
                say("      %5.1fs  %s" % (record.get("t", 0) / 1000.0 - started, line))
        seen = len(records)
    records = read_journal(journal_dir)
    exits = [r for r in records if r.get("src") == "runner" and r.get("call") == "exit"]
    code = int(args_of(exits[-1]).get("code")) if exits else process.returncode
    result = {"scenario": scenario, "records": records, "started": started,
              "exit": code, "temp": os.path.join(work, "temp")}
    with open(os.path.join(work, "meta.json"), "w", encoding="utf-8") as handle:
        json.dump({"key": scenario.key, "title": scenario.title, "story": scenario.story,
                   "started": started, "exit": code}, handle)
    if stack_documents(records):
        say("      naming the stack frames with the triage tool ...")
    result["frames"] = name_frames(work, records, symbols or bin_dir)
    summarize(result)
    return result


def summarize(result):
    records = result["records"]
    names = result.get("frames") or FrameNames(reason="not symbolized")
    events = [args_of(r) for r in records if r.get("call") == "postGeneralEvent"]
    docs = stack_documents(records)
    dumps = [args_of(r) for r in records if r.get("src") == "faultsnap" and r.get("call") == "started"]
    say("      summary: %d events, %d stack documents, %d dump programs, exit code %s" % (
        len(events), len(docs), len(dumps), exit_text(result["exit"])))
    if names.note:
        say("      (%s)" % names.note)
    for record, stack in docs:
        frames = stack.get("allFrame") or []
        say("      stack %s: %d frames, chain %s" % (args_of(record).get("archiveName"), len(frames), stack.get("chainid", "")))
        for frame in frames[:6]:
            say("          " + triage_report.frame_text(frame_of(frame, names)))
    say()


def scenarios():
    quick = {"responseRate": 5000, "responseRateHigh": 1000, "responseTimeoutRate": 3000,
             "detectionTimeoutRate": 8000, "responseStartStackWalkPercent": "1,1",
             "highFreqDetEnabled": 0}
    # A start command line carries each application's own arguments in a group.
    start = 'accept zyn.exe "zyn!/PRESPONSE_TIME /qmxlog"'
    return [
        Scenario("freeze", "A short freeze that recovers",
                 "The UI thread stops pumping for about 14 s; the monitor finds the hung window, reports the "
                 "response timeout with a stack-walk document, and the recovery.",
                 dict(quick), {}, ["pump 500", start, "pump 1500", "hang 14000", "pump 4000", "quit"]),
        Scenario("longhang", "A long hang through the response and detection timeouts, with its dump",
                 "The UI thread blocks for about 24 s: response timeout, detection timeout with the wait chain, "
                 "block-info directory and the crash-dump program, then recovery.",
                 dict(quick, responseDumpPercent="1,1"), {},
                 ["pump 500", start, "pump 1500", "hang 24000", "pump 4000", "quit"]),
        Scenario("stuck", "A UI thread stuck at one place",
                 "High-frequency detection: the window does not answer WM_NULL and two stack captures one pass "
                 "apart are the same, so a lag event carries the stuck stack, its frames named by the triage tool.",
                 dict(quick, highFreqDetEnabled=1, responseHighFreqDetPercent="1,1"), {},
                 ["pump 500", start, "pump 1500", "hang 16000", "pump 3000", "quit"]),
        Scenario("overlimit", "An over-limit with kill and relaunch",
                 "Private memory grows past a terminable limit; after a confirmed phase the monitor reports "
                 "the over-limit, launches the restart helper and ends the process; the helper relaunches it.",
                 {"sampleRate": 2000, "sampleRateHigh": 1000, "userestart": "2:60:{RELAUNCH}"}, {},
                 ["pump 500", 'accept zyn.exe "zyn!/MEM_PRIVATEBYTES=64 /Terminable=MEM_PRIVATEBYTES /avgtimes=3 /qmxlog"',
                  "pump 1000", "alloc 160", "pump 30000", "quit"],
                 timeout=90),
    ]

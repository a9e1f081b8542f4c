"""The documents' checker against small documents, one case per finding it
must make and per look-alike it must let pass, against a README whose
lines were lost when it was split (fixtures/README-split.md), and against
the guide in a copy of the tree that a stage, a path and a folder were
taken from."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doccheck  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
TREE = doccheck.Tree(ROOT)


def findings(text, as_path="README.md"):
    """(line, what) of each finding on text, read as the document at as_path."""
    with tempfile.TemporaryDirectory() as folder:
        file = os.path.join(folder, os.path.basename(as_path))
        with open(file, "w", encoding="utf-8") as f:
            f.write(text)
        return [(f.line, f.what) for f in doccheck.check(TREE, [(file, as_path)])]


# (name, document, its path in the tree, the finding's line, words of the
# finding; None for a document that must pass; a line of None with words:
# no finding holds them).
GUIDE = doccheck.GUIDE
CASES = [
    # Links and anchors, by the code hosts' rule.
    ("anchor of a heading here", "# A b\n\nSee [it](#a-b).\n", "README.md", None, None),
    ("anchor with punctuation and code", "## What's `new`, now?\n\nSee [it](#whats-new-now).\n",
     "README.md", None, None),
    ("anchor of a repeated heading", "## A\n\nOne.\n\n## A\n\nSee [the second](#a-1).\n",
     "README.md", None, None),
    ("anchor no heading makes", "## A\n\nSee [it](#b).\n", "README.md", 3, "#b"),
    ("anchor in another document", "See [it](CONTRIBUTING.md#style).\n", "README.md", None, None),
    ("anchor missing in another document", "See [it](CONTRIBUTING.md#no-such-part).\n",
     "README.md", 1, "#no-such-part"),
    ("link to a missing file", "See [it](NOTES.md).\n", "README.md", 1, "NOTES.md"),
    ("link resolved from the document's folder", "See [it](70-tally-send.rules).\n",
     "packaging/NOTES.md", None, None),
    ("web link", "See [it](https://example.org/x#y).\n", "README.md", None, None),
    # Tree paths.
    ("a tree path", "The harness is `tests/vm/boot`.\n", "README.md", None, None),
    ("a missing tree path", "The harness is `tests/vm/bott`.\n", "README.md", 1, "tests/vm/bott"),
    ("a missing path in prose", "It lives in scripts/nothing, as said.\n", "README.md", 1,
     "scripts/nothing"),
    ("a glob that matches", "The guest scripts, `tests/vm/guest/*-cases.sh`.\n", "README.md", None, None),
    ("a glob that matches nothing", "The guest scripts, `tests/vm/*.nothing`.\n", "README.md", 1,
     "tests/vm/*.nothing"),
    ("what the build makes", "It leaves `build/tally-send` and `build-arm64/x`.\n", "README.md",
     None, None),
    ("a system path", "The rule goes to `/usr/lib/udev/rules.d` or `lib/udev/rules.d/`.\n",
     "README.md", None, None),
    # The scripts' options.
    ("an option the script takes", "```sh\nscripts/test --list\n```\n", "README.md", None, None),
    ("an option it does not take", "```sh\nscripts/test --lsit    # the stages\n```\n",
     "README.md", 2, "does not take --lsit"),
    ("an option in a comment", "```sh\nscripts/test windows   # not --lsit\n```\n", "README.md",
     None, None),
    ("an option in inline code", "Run `scripts/package --arch arm64 --out dir`.\n", "README.md",
     None, None),
    ("a wrong option in inline code", "Run `scripts/package --arc arm64`.\n", "README.md", 1,
     "does not take --arc"),
    ("an option behind a variable", "```sh\nTALLY_OTHER_RELEASE=off scripts/demo --arch armv6 1\n```\n",
     "README.md", None, None),
    ("a CMake setting passed on", "```sh\nscripts/build -DTALLY_HID_BACKEND=libusb\n```\n",
     "README.md", None, None),
    ("a CMake setting that does not exist", "```sh\nscripts/build -DTALLY_BACKEND=libusb\n```\n",
     "README.md", 2, "TALLY_BACKEND"),
    ("any CMake setting to a script that hands its -D settings on",
     "```sh\nscripts/release -DTALLY_PACKAGE_HOMEPAGE=https://example.org/\n```\n", "README.md", None, None),
    ("a CMake setting to a script that takes none",
     "```sh\nscripts/demo -DTALLY_HID_BACKEND=libusb 1\n```\n", "README.md", 2, "takes no CMake arguments"),
    ("an option of a script under tests", "Boot it with `tests/vm/boot --root IMAGE`.\n",
     "README.md", None, None),
    ("a wrong option of a script under tests", "Boot it with `tests/vm/boot --rootfs IMAGE`.\n",
     "README.md", 1, "--rootfs"),
    # Prose cut short.
    ("a paragraph that ends", "It runs.\n\nIt stops: here.\n", "README.md", None, None),
    ("a paragraph cut short", "It runs.\n\nFile times come from the last\n\n## Next\n", "README.md",
     3, "mid-sentence"),
    ("a paragraph that runs on through a block", "It prints\n\n```\nusage: tally-check\n```\n",
     "README.md", None, None),
    ("the tail of a lost sentence", "It shows `x`.\nstands in, as the script says.\n", "README.md",
     2, "lower case"),
    ("a sentence that starts with a name", "It runs. tally-send prints nothing. hidapi says why.\n",
     "README.md", None, None),
    ("an abbreviation", "Give it a value, e.g. one, or 1.0.26 and more.\n", "README.md", None, None),
    ("list items", "- the first;\n- the second.\n", "README.md", None, None),
    # Quoted output.
    ("output as the program prints it",
     "```\nno tally device (16D0:080E) found\nnothing 16d0:080e is attached to USB\n```\n",
     "README.md", None, None),
    ("output that drifted", "```\nno tally device (16D0:080E) found\nnothing 16d0:080e is plugged in\n```\n",
     "README.md", 3, "nothing 16d0:080e is plugged in"),
    ("a device line with its values",
     '```\n  /dev/hidraw1  "Box" by "Maker", serial "7", interface 0   <- tally-send opens this one\n```\n',
     "README.md", None, None),
    ("a device line whose fixed words drifted",
     '```\n  /dev/hidraw1  "Box" made by "Maker", serial "7", interface 0\n```\n',
     "README.md", 2, "made by"),
    ("a node line with its values",
     "```\n    /dev/hidraw2 is crw-rw---- root plugdev, with no ACL; you (ann) are not in plugdev\n```\n",
     "README.md", None, None),
    ("a node line whose ACL words drifted",
     "```\n    /dev/hidraw2 is crw-rw---- root plugdev, with no ACLs; you (ann) are not in plugdev\n```\n",
     "README.md", 2, "with no ACLs"),
    ("a listing that is not output", "```text\ntally-send TALLY1 ... GPI2\n```\n", "README.md",
     None, None),
    ("a quote in troubleshooting", '## Troubleshooting\n\nIt says "log out and in again".\n',
     "README.md", None, None),
    ("a quote with its value", '## Troubleshooting\n\nIt says "fix: log out and in again, so that this login is in plugdev".\n',
     "README.md", None, None),
    ("a quote that drifted", '## Troubleshooting\n\nIt says "log out and log in again".\n',
     "README.md", 3, "log out and log in again"),
    ("a quote outside troubleshooting", '## Windows\n\nIt stops with "Illegal instruction".\n',
     "README.md", None, None),
    ("a manual page's output", ".SH EXAMPLES\nIt prints\n.EX\nI need 11 args, 8 tallys, talent, 2 GPIs\n.EE\n",
     "doc/x.1", None, None),
    ("a manual page's output that drifted",
     ".SH EXAMPLES\nIt prints\n.EX\nI need eleven args, 8 tallys, talent, 2 GPIs\n.EE\n",
     "doc/x.1", 4, "eleven"),
    ("a manual page's command", ".SH EXAMPLES\nRun:\n.EX\ntally\\-send 1 0 0 0 0 0 0 0 0 0 0\n.EE\n",
     "doc/x.1", None, None),
    ("a manual page cut short", ".SH DESCRIPTION\nIt opens the\n.SH FILES\n", "doc/x.1", 2,
     "mid-sentence"),
    ("a readme's output", "Usage\n-----\n\nIt prints this line:\n\n    I need 11 args, 8 tallys\n",
     "packaging/x.txt", 6, "I need 11 args, 8 tallys"),
    # Release notes: VERSION (the tree's, 1.0.0 or later) has the first entry.
    ("release notes", "# News\n\n## @V (2026-12-20)\n\n- First; it sends\n  one report.\n\n## 0.9.0 (2026-11-01)\n\n- Trial.\n",
     "NEWS.md", None, None),
    ("VERSION without its entry", "# News\n\n## 0.9.0 (2026-11-01)\n\n- Trial.\n", "NEWS.md", 3,
     "VERSION is @V, but the first entry is 0.9.0"),
    ("a heading out of form", "# News\n\n## @V (20 December 2026)\n\n- First.\n", "NEWS.md", 3,
     "is not '## MAJOR.MINOR.PATCH"),
    ("a day not in the calendar", "# News\n\n## @V (2026-02-30)\n\n- First.\n", "NEWS.md", 3,
     "no day of the calendar"),
    ("an older version above a newer", "# News\n\n## @V (2026-12-20)\n\n- First.\n\n## 99.0.0 (2026-11-01)\n\n- Later.\n",
     "NEWS.md", 7, "versions must fall"),
    ("dates that rise", "# News\n\n## @V (2026-12-20)\n\n- First.\n\n## 0.1.0 (2027-01-01)\n\n- Trial.\n",
     "NEWS.md", 7, "dates must not rise"),
    ("a line the changelog would drop", "# News\n\n## @V (2026-12-20)\n\nFirst.\n", "NEWS.md", 5,
     "the changelog would drop it"),
    ("a line too long for the changelog", "# News\n\n## @V (2026-12-20)\n\n- " + "word " * 16 + "\n",
     "NEWS.md", 5, "the changelog's line would pass 80"),
    # Figures of runs stand with what produces them.
    ("a count of runs that nothing produces", "Of 40 runs at once, 6 to 11 succeeded.\n", "README.md", 1,
     "names no test or benchmark"),
    ("the same in the contributors' guide", "Of 40 runs at once, 6 to 11 succeeded.\n",
     "CONTRIBUTING.md", 1, "names no test or benchmark"),
    ("a count of runs with its test", "Of 40 runs (`tests/vm/guest/e2e-cases.sh`), all 40 succeeded.\n",
     "README.md", None, None),
    ("a count of runs whose test is not in the tree", "Of 40 runs (`tests/vm/burst`), 6 succeeded.\n",
     "README.md", 1, "names no test or benchmark"),
    ("numbers and outcomes that count no runs", "It shows the last 60 lines of each failed stage.\n",
     "CONTRIBUTING.md", None, None),
    # The README is for users.
    ("a README of 330 lines", "It runs.\n" * 330, "README.md", None, None),
    ("a README of 331 lines", "It runs.\n" * 331, "README.md", 331, "more than 330"),
    ("a long contributors' guide", "It runs.\n" * 300, "CONTRIBUTING.md", None, None),
    ("a README that claims the tests' proof", "It runs on Debian 12.\nThe tests prove it.\n",
     "README.md", 2, "claims a proof"),
    ("the README's pointer to the proofs", "What each stage proves: [CONTRIBUTING.md](CONTRIBUTING.md).\n",
     "README.md", None, None),
    ("the contributors' guide, which gives the proofs", "The tests prove it.\n", "CONTRIBUTING.md",
     None, None),
    # The guide's stages: each it lists or gives scripts/test is one of
    # scripts/test --list, by scripts/test's own rule, and each of those is
    # listed.
    ("a stage the guide lists", "## The stages\n\n- `gcc, hidraw` (seconds): the suite.\n", GUIDE,
     None, "picks no stage"),
    ("a stage listed in another case", "## The stages\n\n- `Pi ZERO` (seconds): the guest.\n", GUIDE,
     None, "picks no stage"),
    ("a stage listed that no stage's name holds", "## The stages\n\n- `gcc, hidraw, clang` (seconds).\n",
     GUIDE, 3, "'gcc, hidraw, clang' picks no stage"),
    ("the second of two heads", "## The stages\n\n- `gcc, libusb` and `gcc, usb` (seconds).\n", GUIDE,
     3, "'gcc, usb' picks no stage"),
    ("a stage the list leaves out", "## The stages\n\n- `gcc, hidraw` (seconds): the suite.\n", GUIDE,
     1, "picks the stage 'clang-tidy'"),
    ("code later in an item is no stage", "## The stages\n\n- `gcc, hidraw` (seconds): `-Werror`.\n",
     GUIDE, None, "'-Werror'"),
    ("patterns given to scripts/test", "```sh\nscripts/test -j 4 --repeat until-fail:20 'pi zero' NAME\n```\n",
     GUIDE, None, "picks no stage"),
    ("a pattern that picks no stage", "```sh\nscripts/test 'pi zero' 'pi one'   # two\n```\n", GUIDE, 2,
     "'pi one' picks no stage"),
    ("a pattern in inline code", "Run `scripts/test windowz` first.\n", GUIDE, 1,
     "'windowz' picks no stage"),
    ("a guide without its stages", "## Building\n\nIt builds.\n", GUIDE, 1, "no section 'The stages'"),
    # Its paths: the map's parts and every top-level folder, and a file's
    # name written alone.
    ("a part of the map", "## What the project is made of\n\n- `app/` and `tests/`: code.\n", GUIDE,
     None, "which is not in the tree"),
    ("a part the map names that is not in the tree", "## What the project is made of\n\n- `apps/`: code.\n",
     GUIDE, 3, "the map names apps/"),
    ("a folder the map leaves out", "## What the project is made of\n\n- `app/`: code.\n", GUIDE, 1,
     "does not name bench/"),
    ("a file named alone", "Each stage is a function of `steps.sh`, from `check_*.cmake`.\n", GUIDE,
     None, None),
    ("a file named alone that is not in the tree", "Each stage is a function of `stages.sh`.\n", GUIDE,
     1, "no file stages.sh"),
    ("what a build or a run makes, and numbers", "It reads `compile_commands.json`, `ID.log` and `1.1`.\n",
     GUIDE, None, None),
    # Its lists of the programs name each row of programs.
    ("a list of the programs", "It installs `tally-send`, `tally-check` and `tally-serve`.\n", GUIDE,
     None, None),
    ("a list of the programs without one", "It installs `tally-send` and\n`tally-check` in `bin/`.\n",
     GUIDE, 1, "a list of the programs without tally-serve"),
    ("the programs' paths in a comment", "```sh\nscripts/build   # build/tally-send, build/tally-check\n```\n",
     GUIDE, 2, "without tally-serve"),
    ("programs named apart", "tally-serve's parser against tally-send's conversion.\n", GUIDE, None, None),
]
VERSION = TREE.read("VERSION").strip()
CASES = [tuple(field.replace("@V", VERSION) if isinstance(field, str) else field for field in case)
         for case in CASES]


class Cases(unittest.TestCase):
    def test_cases(self):
        for name, text, as_path, line, words in CASES:
            with self.subTest(name):
                got = findings(text, as_path)
                if line is None and words:
                    self.assertFalse([what for _, what in got if words in what], got)
                elif line is None:
                    self.assertEqual(got, [])
                else:
                    self.assertTrue(any(l == line and words in what for l, what in got),
                                    f"no finding at line {line} with {words!r}: {got}")


class SplitReadme(unittest.TestCase):
    """The README as it was when its lines were lost: both losses are found."""

    def test_lost_lines_are_found(self):
        with open(os.path.join(ROOT, "tests/docs/fixtures/README-split.md"), encoding="utf-8") as f:
            got = findings(f.read())
        for line, words in [(160, "lower case, like the tail of a lost one: stands in"),
                            (163, "stops mid-sentence: file times come from the last")]:
            self.assertTrue(any(l == line and words in what for l, what in got),
                            f"no finding at line {line} with {words!r}: {got}")


class TakenAway(unittest.TestCase):
    """The guide as it is, in a copy of the tree that lost a path it names
    (the documents checker itself), a folder of its map, and the Windows
    stages with the Windows row of platforms: each loss is found, where the
    same guide in a whole copy has no such finding. Whether the guide
    passes as the tree is now is the documents check's own question."""

    @staticmethod
    def guide_findings(lose=None):
        with tempfile.TemporaryDirectory() as copy:
            for path in TREE.files:
                if os.path.isfile(os.path.join(ROOT, path)):
                    os.makedirs(os.path.dirname(os.path.join(copy, path)), exist_ok=True)
                    shutil.copy(os.path.join(ROOT, path), os.path.join(copy, path))
            if lose:
                lose(copy)
            tree = doccheck.Tree(copy)
            return [(f.line, f.what) for f in doccheck.check(tree, [(os.path.join(copy, GUIDE), GUIDE)])]

    def test_losses_are_found(self):
        def lose(copy):
            os.remove(os.path.join(copy, "tests/docs/check"))
            shutil.rmtree(os.path.join(copy, "bench"))
            with open(os.path.join(copy, "platforms"), encoding="utf-8") as f:
                rows = [row for row in f if not row.startswith("win64 ")]
            with open(os.path.join(copy, "platforms"), "w", encoding="utf-8") as f:
                f.writelines(rows)

        whole = [what for _, what in self.guide_findings()]
        lost = [what for _, what in self.guide_findings(lose)]
        for words in ["no tests/docs/check in the tree", "the map names bench/, which is not in the tree",
                      "'Windows x64 under Wine' picks no stage", "'Windows x64 end to end' picks no stage",
                      "scripts/test's pattern 'windows' picks no stage"]:
            with self.subTest(words):
                self.assertFalse([what for what in whole if words in what],
                                 "found in the whole copy too: pick a loss that the guide names")
                self.assertTrue(any(words in what for what in lost), f"no finding with {words!r}: {lost}")

    def test_stages_that_cannot_be_listed(self):
        got = self.guide_findings(lambda copy: os.remove(os.path.join(copy, "tests/stages/CMakeLists.txt")))
        self.assertTrue(any(line == 1 and "cannot list the stages" in what for line, what in got), got)


if __name__ == "__main__":
    unittest.main()

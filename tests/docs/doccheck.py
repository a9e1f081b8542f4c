"""Checks the documents a newcomer reads against the tree they describe.

    python3 tests/docs/doccheck.py [--root DIR] [FILE[=AS]...]

With no FILE it checks the README, CONTRIBUTING.md, the Windows readme,
both manual pages and NEWS.md. FILE=AS checks FILE as though it stood at AS in the tree
(a fixture, say), so that its links and paths resolve as there. Each finding
is one line, FILE:LINE: what is wrong; the status is 1 when there is any.

The checks, and how a document marks what they read:
- links: every relative link's file exists, and every #anchor is one that
  the target's headings make by the common code hosts' rule (lower case,
  punctuation but - and _ dropped, spaces to -, repeats numbered -1, -2);
- paths: a word whose first part is a top-level folder of the tree (not a
  build folder, which the tree never holds) names something that exists;
  * ? [ ] glob;
- options: in code, a command of the tree's own (scripts/NAME, tests/.../NAME,
  bench/run) is shown only with options that its source, or a file it
  sources, spells out; -DNAME=VALUE needs a script that hands CMake
  arguments on and a NAME that the CMake files define;
- prose: a paragraph ends as a sentence ends, and no sentence within one
  starts in lower case, as the tail of a lost sentence does (names that
  the documents write in code, and hyphenated or numbered words, may);
- quoted output: in Markdown a code block with no language is the program's
  output; in the manual pages and the Windows readme, a code block whose
  introducing paragraph says "prints". Each of its lines must be one that
  the programs' string literals (the sources at the top of each program's
  folder, and device/) can print, a
  printf conversion standing for any value. A "quoted" text in the prose of
  a Troubleshooting section must appear within one of those literals;
- release notes (NEWS.md): its first entry is VERSION's, each heading is
  "## MAJOR.MINOR.PATCH (YYYY-MM-DD)", a real day, versions fall and dates
  never rise down the file, and every line of an entry is a "- " item or
  its continuation indented by two, short enough that the Debian
  changelog made from it keeps within 80 columns (cmake/news.cmake).
- figures: a sentence that counts runs that succeeded, failed or passed
  names, in its paragraph, the test or benchmark (a path under tests/ or
  bench/) that produces the count, so that no figure stands that nothing
  can make again;
- the README is for users: at most README_MAX_LINES lines, and it claims
  no proof of the tests (which CONTRIBUTING.md gives, stage by stage);
- the guide (CONTRIBUTING.md) is true to the tree where it names its parts:
  * stages: each pattern that heads an item of its section "The stages",
    and each pattern given to scripts/test in its code, picks a stage of
    `scripts/test --list` (by scripts/test's own rule: the name holds it,
    in any case), and each stage of that list is picked by an item;
  * paths: the code that heads each item of its map ("What the project is
    made of") names something at the top of the tree, each top-level
    folder is named there, and a file name written alone in code
    (`steps.sh`) is the name of a file of the tree;
  * programs: where it lists programs (two or more of them joined by
    commas, "and" or "or"), it names every row of programs.
"""

import argparse
import datetime
import fnmatch
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# Beside these, each program's manual page, doc/NAME.1.
DOCUMENTS = [
    "README.md",
    "CONTRIBUTING.md",
    "packaging/README-windows.txt",
    "NEWS.md",
]
# The folders whose strings the programs print: each program's own, from
# the tree's list of programs, and the library they share.
SHARED_SOURCES = ["device"]
# Lower-case words that start sentences as names, beside those the
# documents themselves write in code.
LOWER_CASE_NAMES = {"hidapi", "libusb", "wixl", "lintian", "debootstrap", "msiexec",
                    "systemd", "udev", "dpkg", "qemu-user", "cmake", "shellcheck"}
ABBREVIATIONS = ("e.g.", "i.e.", "etc.", "cf.", "vs.")
# The README a user reads: each platform's path to a lit tally, usage,
# access, scripting, tally-serve (two controllers and TSL too) and troubleshooting, at most 330 lines; what serves
# contributors goes to CONTRIBUTING.md.
USERS_README = "README.md"
README_MAX_LINES = 330
PROOF = re.compile(r"\b(prove[sdn]?|proving|proof)\b", re.I)
RUN_OUTCOME = re.compile(r"\b\d+\b(?=.*\bruns?\b)(?=.*\b(succeeded|failed|passed)\b)|"
                         r"\bruns?\b(?=.*\b\d+\b)(?=.*\b(succeeded|failed|passed)\b)", re.I | re.S)
PRODUCER = re.compile(r"(?<![\w/.-])(?:tests|bench)/[\w./-]*\w")
# The guide for contributors, and the sections of it that name the tree's
# stages and its parts.
GUIDE = "CONTRIBUTING.md"
STAGES_SECTION = "The stages"
MAP_SECTION = "What the project is made of"
# Words of a scripts/test command that stand for a pattern, not one.
PLACEHOLDER = re.compile(r"[A-Z][A-Z_.]*")


class Finding:
    def __init__(self, path, line, what):
        self.path, self.line, self.what = path, line, what

    def __str__(self):
        return f"{self.path}:{self.line}: {self.what}"


# --- documents as blocks ----------------------------------------------------
# A document becomes blocks: ("heading", level, text, line),
# ("para", lines, is_list_item, section) and ("code", info, lines, intro,
# section), where lines are (number, text) pairs, intro is the text of the
# paragraph just before a code block, and section the heading it is under.

def markdown_blocks(text):
    blocks, para, is_item = [], [], False
    section, fence, code, info = "", None, [], ""
    last_para_text = ""

    def end_para():
        nonlocal para, last_para_text
        if para:
            blocks.append(("para", para, is_item, section))
            last_para_text = " ".join(t for _, t in para)
        para = []

    for number, line in enumerate(text.split("\n"), 1):
        if fence:
            if line.strip().startswith(fence):
                blocks.append(("code", info, code, last_para_text, section))
                fence, code = None, []
            else:
                code.append((number, line))
            continue
        match = re.match(r"\s*(```+|~~~+)\s*(\S*)", line)
        if match:
            end_para()
            fence, info = match.group(1), match.group(2)
            continue
        heading = re.match(r"(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if heading:
            end_para()
            section = heading.group(2)
            blocks.append(("heading", len(heading.group(1)), section, number))
            last_para_text = ""
            continue
        if not line.strip():
            end_para()
            continue
        if line.lstrip().startswith("|"):
            end_para()
            last_para_text = ""
            continue
        if re.match(r"\s*([-*+]|\d+\.)\s+", line):
            end_para()
            is_item = True
        elif not para:
            is_item = False
        para.append((number, line))
    end_para()
    return blocks


def roff_text(line):
    """A roff text or font-request line as the reader sees it."""
    words = []
    request = re.match(r"\.(B|I|BR|IR|RB|RI|BI|IB)(?:\s+(.*))?$", line)
    if request:
        try:
            words = shlex.split((request.group(2) or "").replace("\\", "\\\\"))
        except ValueError:
            words = (request.group(2) or "").split()
        line = ("" if len(request.group(1)) == 2 else " ").join(words)
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\c", "", line)
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(em", "\u2014")
    return line.replace("\\ ", " ")


def roff_blocks(text):
    blocks, para, section, intro = [], [], "", ""
    code, in_code, tag_next = [], False, False

    def end_para():
        nonlocal para, intro
        if para:
            blocks.append(("para", para, False, section))
            intro = " ".join(t for _, t in para)
        para = []

    for number, line in enumerate(text.split("\n"), 1):
        if in_code:
            if line.startswith(".EE"):
                blocks.append(("code", "", code, intro, section))
                in_code, code = False, []
            else:
                code.append((number, roff_text(line)))
            continue
        if line.startswith('.\\"') or line.startswith("'\\\""):
            continue
        request = re.match(r"\.([A-Za-z]+)\s*(.*)$", line)
        name = request.group(1) if request else ""
        if name in ("SH", "SS"):
            end_para()
            section = roff_text(request.group(2)).strip('"')
            blocks.append(("heading", 1 if name == "SH" else 2, section, number))
            intro = ""
        elif name == "EX":
            end_para()
            in_code = True
        elif name in ("PP", "P", "LP", "IP", "HP", "RS", "RE", "TH", "TP", "br"):
            end_para()
            tag_next = name == "TP"
        elif tag_next:
            # A .TP tag: a value or a path, not prose.
            tag_next = False
            blocks.append(("code", "tag", [(number, roff_text(line))], "", section))
        elif not line.strip():
            end_para()
        else:
            para.append((number, roff_text(line)))
    end_para()
    return blocks


def text_blocks(text):
    """A plain-text readme: underlined headings, indented code blocks."""
    lines = text.split("\n")
    blocks, para, code, intro, section = [], [], [], "", ""

    def end():
        nonlocal para, code, intro
        if para:
            blocks.append(("para", para, False, section))
            intro = " ".join(t for _, t in para)
        if code:
            blocks.append(("code", "", code, intro, section))
            intro = ""
        para, code = [], []

    for index, line in enumerate(lines):
        number = index + 1
        if re.fullmatch(r"[=-]{3,}", line.strip()):
            continue
        if index + 1 < len(lines) and re.fullmatch(r"[=-]{3,}", lines[index + 1].strip()) and line.strip():
            end()
            section = line.strip()
            blocks.append(("heading", 1, section, number))
            intro = ""
            continue
        if not line.strip():
            if para:
                end()
            continue
        if line.startswith("    "):
            if para:
                end()
            code.append((number, line[4:]))
            continue
        if code:
            end()
        para.append((number, line))
    end()
    return blocks


def blocks_of(path, text):
    if path.endswith(".md"):
        return "markdown", markdown_blocks(text)
    if re.search(r"\.\d$", path):
        return "roff", roff_blocks(text)
    return "text", text_blocks(text)


# --- the tree -----------------------------------------------------------------

def listed_programs(root):
    """(name, source folder) of each program in the tree's list, programs."""
    try:
        with open(os.path.join(root, "programs"), encoding="utf-8") as f:
            rows = f.read().split("\n")
    except OSError:
        return []
    return [tuple(row.split()[:2]) for row in rows if re.match(r"[a-z][a-z-]* \S", row)]


class Tree:
    def __init__(self, root):
        self.root = root
        self.programs = listed_programs(root)
        self.program_sources = {folder for _, folder in self.programs} | set(SHARED_SOURCES)
        try:
            listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                                     "--exclude-standard"], capture_output=True, text=True,
                                    check=True).stdout.split("\n")
        except (OSError, subprocess.CalledProcessError):
            listed = []
            for folder, _, files in os.walk(root):
                for name in files:
                    listed.append(os.path.relpath(os.path.join(folder, name), root))
        self.files = {f for f in listed if f}
        self.top_folders = {f.split("/")[0] for f in self.files if "/" in f}
        self.top_folders = {f for f in self.top_folders if not f.startswith("build") and f != ".git"}
        self.extensions = {os.path.splitext(f)[1] for f in self.files} - {""}
        self._literals = None
        self._stages = None

    def exists(self, path):
        full = os.path.join(self.root, path)
        if re.search(r"[*?\[]", path):
            return bool(glob.glob(full))
        return os.path.exists(full)

    def stages(self):
        """(names, error): the stages as `scripts/test --list` prints them,
        the other release's among them, as a whole run has them. It runs in
        a copy of the tree's files, since it configures build/stages, which
        the run that holds this check is running from."""
        if self._stages is None:
            with tempfile.TemporaryDirectory() as copy:
                for path in self.files:
                    source = os.path.join(self.root, path)
                    if os.path.isfile(source):
                        os.makedirs(os.path.dirname(os.path.join(copy, path)), exist_ok=True)
                        shutil.copy(source, os.path.join(copy, path))
                env = {k: v for k, v in os.environ.items() if k != "TALLY_OTHER_RELEASE"}
                try:
                    listed = subprocess.run(["bash", "scripts/test", "--list"], cwd=copy, env=env,
                                            capture_output=True, text=True)
                    ok, out = listed.returncode == 0, listed.stdout + listed.stderr
                except OSError as error:
                    ok, out = False, str(error)
            if ok:
                self._stages = ([line for line in listed.stdout.split("\n") if line], None)
            else:
                self._stages = ([], " ".join(out.split()[-20:]) or "no output")
        return self._stages

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def literals(self):
        """The programs' string literals, adjacent ones joined, unescaped."""
        if self._literals is None:
            self._literals = []
            for path in sorted(self.files):
                # A program's own sources, at the top of its folder: its
                # tests/ holds what the tests expect, not what it prints.
                folder, _, name = path.partition("/")
                if folder in self.program_sources and "/" not in name and re.search(r"\.(cpp|hpp|h|c)$", name):
                    self._literals += c_string_literals(self.read(path))
        return self._literals


# Calls whose string arguments are paths, names or comparisons, never text
# that reaches the terminal.
NOT_PRINTED = {"snprintf", "sprintf", "strcmp", "strncmp", "fopen", "getxattr", "access"}


def enclosing_call(source, at):
    """The name of the call whose parentheses hold the offset, if any."""
    depth = 0
    for index in range(at - 1, -1, -1):
        char = source[index]
        if char == ")":
            depth += 1
        elif char == "(":
            if depth == 0:
                name = re.search(r"(\w+)\s*$", source[:index])
                return name.group(1) if name else ""
            depth -= 1
        elif char in ";{}" and depth == 0:
            return ""
    return ""


def c_string_literals(source):
    source = re.sub(r"//[^\n]*|/\*.*?\*/|^\s*#[^\n]*", " ", source, flags=re.S | re.M)
    source = re.sub(r"'(\\.|[^'\\])'", "' '", source)
    literals, current, start = [], None, 0

    def close():
        if current is not None and enclosing_call(source, start) not in NOT_PRINTED:
            literals.append(current)

    for match in re.finditer(r'"((?:\\.|[^"\\\n])*)"|(\S)', source):
        if match.group(1) is not None:
            text = re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                          match.group(1))
            if current is None:
                current, start = text, match.start()
            else:
                current += text
        else:
            close()
            current = None
    close()
    return literals


# --- output quotes --------------------------------------------------------

CONVERSION = re.compile(r"%(?:%|[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[sdiuxXc])")


def piece_pattern(piece, keep_tail=True):
    """A printf format piece as a regex: a conversion stands for any value
    of its kind; %s runs up to the character that follows it, and takes no
    white space where a space follows it or only a quote does."""
    out, at, prev_end = "", 0, -1
    for match in CONVERSION.finditer(piece):
        out += re.escape(piece[at:match.start()]) if at or keep_tail else ""
        spec, after = match.group(0), piece[match.end():match.end() + 1]
        at = match.end()
        if spec == "%%":
            out += "%"
        elif spec.endswith("s") or spec.endswith("c"):
            before = piece[match.start() - 1:match.start()]
            if not after and match.start() != prev_end:
                out += ".*"
            elif not after:
                # A suffix right after a number: a word at most.
                out += r"\S*"
            elif after.isspace() or after == "%":
                out += r"\S*"
            elif after == '"' and before != '"':
                # What stands before a quoted value is a word at most.
                out += r'[^"\s]*'
            elif before == '"' and after == '"':
                out += '[^"]*'
            else:
                # A value with words in it comes from the program's own
                # texts (an ACL's description, say): checked as one of them.
                out += "(?P<inner" + str(match.start()) + ">[^" + re.escape(after) + "]*)"
        elif spec[-1] in "xX":
            out += "[0-9a-fA-F]+"
        else:
            out += "-?[0-9]+"
        prev_end = match.end()
    # Without its tail (nor its head): the middle, for a quote cut short.
    return out + (re.escape(piece[at:]) if keep_tail else "")


class Output:
    def __init__(self, literals):
        pieces = set()
        for literal in literals:
            for piece in literal.split("\n"):
                # A lone letter (a plural's s) would let any word grow one.
                fixed = CONVERSION.sub("", piece)
                if fixed and len(fixed.strip()) != 1:
                    pieces.add(piece)
        self.pieces = sorted(pieces)
        self.texts = [" ".join(p.split()) for p in self.pieces]
        self.patterns = self.compile(self.pieces)
        # A quote in prose stands without the listing's indent.
        self.bare_patterns = self.compile(sorted({p.strip() for p in self.pieces
                                                   if CONVERSION.sub("", p).strip()}))

    @staticmethod
    def compile(pieces):
        return [(CONVERSION.split(piece)[0], re.compile(piece_pattern(piece), re.S)) for piece in pieces]

    def line_matches(self, line, patterns=None):
        """True when the line is a run of pieces, each with its values."""
        patterns = patterns or self.patterns
        line = line.rstrip()
        reach = [False] * (len(line) + 1)
        reach[0] = True
        for start in range(len(line)):
            if not reach[start]:
                continue
            for fixed, pattern in patterns:
                if fixed and not line.startswith(fixed, start):
                    continue
                for end in range(len(line), start, -1):
                    if reach[end]:
                        continue
                    match = pattern.fullmatch(line, start, end)
                    if match and all(not re.search(r"\s", value) or
                                     self.line_matches(value, self.bare_patterns)
                                     for value in match.groupdict().values()):
                        reach[end] = True
            if reach[len(line)]:
                return True
        return reach[len(line)]

    def quote_matches(self, quote):
        """A quote is part of one literal, values given or not, or whole
        pieces with their values."""
        quote = " ".join(quote.split())
        if any(quote in text for text in self.texts) or self.line_matches(quote, self.bare_patterns):
            return True
        for piece in self.texts:
            if not CONVERSION.search(piece):
                continue
            parts = CONVERSION.split(piece)
            head, tail = parts[0], parts[-1]
            body = piece[len(head):len(piece) - len(tail)]
            # Any end of the first words, then the values, then any start
            # of the last words.
            tail_prefix = "".join("(?:" + re.escape(c) for c in tail) + ")?" * len(tail)
            pattern = piece_pattern(piece, keep_tail=False)
            for cut in range(len(head) + 1):
                match = re.fullmatch(re.escape(head[cut:]) + pattern + "(?P<tail>" + tail_prefix + ")",
                                     quote, re.S)
                # The piece's own words, not its values, make at least half
                # of the quote.
                if match and 2 * (len(head) - cut + len(match.group("tail"))) >= len(quote):
                    return True
        return False


# --- the checks --------------------------------------------------------------

def code_spans(text):
    """(start, end, content) of each inline code span."""
    return [(m.start(), m.end(), m.group(2)) for m in re.finditer(r"(`+)(.+?)\1", text, re.S)]


def blank_spans(text, spans, fill="x"):
    out = list(text)
    for start, end, _ in spans:
        for i in range(start, end):
            if out[i] != "\n":
                out[i] = fill
    return "".join(out)


class Paragraph:
    """A paragraph's lines joined, with a way back to line numbers."""

    def __init__(self, lines):
        self.starts, parts, at = [], [], 0
        for number, text in lines:
            self.starts.append((at, number))
            parts.append(text)
            at += len(text) + 1
        self.text = "\n".join(parts)

    def line_at(self, offset):
        number = self.starts[0][1]
        for start, line in self.starts:
            if start <= offset:
                number = line
        return number


def github_anchors(text):
    anchors, seen = set(), {}
    for block in markdown_blocks(text):
        if block[0] != "heading":
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", block[2])
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f"{slug}-{count}")
    return anchors


PATH_WORD = re.compile(r"(?<![\w./@$~%{}-])([.\w-]+/[\w.*?\[\]/-]*)")


def tree_paths(tree, text):
    for match in PATH_WORD.finditer(text):
        word = match.group(1).rstrip(".,:;")
        if word.split("/")[0] in tree.top_folders:
            yield match.start(), word


COMMAND = re.compile(r"(?<![\w./-])((?:scripts|tests|bench)/[\w./-]*[\w-])(?=\s|$)")


def command_words(text):
    """(offset, path, words) of each of the tree's commands in code: its
    arguments, up to a comment or the next command."""
    for match in COMMAND.finditer(text):
        rest = text[match.end():].split("\n")[0]
        rest = re.split(r"\s#|\|\||&&|[|;)`]", rest)[0]
        try:
            words = shlex.split(rest)
        except ValueError:
            words = rest.split()
        yield match.start(), match.group(1), words


def is_option(word):
    return bool(re.match(r"-[-\w]", word)) and not re.fullmatch(r"-?\d+", word)


def commands(text):
    """(offset, path, option words) of each of the tree's commands in code."""
    for offset, path, words in command_words(text):
        options = []
        for word in words:
            if word == "--":
                break
            if is_option(word):
                options.append(word)
        yield offset, path, options


def test_patterns(tree, text):
    """(offset, pattern) of each stage pattern given to scripts/test in code;
    an option's value is none (scripts/test's own `option --NAME=VALUE`
    lines say which take one), nor is a placeholder (NAME)."""
    valued = set(re.findall(r"^option (-[-\w]+)=", tree.read("scripts/test"), re.M)) \
        if tree.exists("scripts/test") else set()
    for offset, path, words in command_words(text):
        if path != "scripts/test":
            continue
        skip = False
        for word in words:
            if skip:
                skip = False
            elif is_option(word):
                skip = word in valued
            elif not PLACEHOLDER.fullmatch(word.rstrip(".")):
                yield offset, word


def sourced_files(tree, path, seen):
    """The script and what it sources, as far as their paths can be read."""
    if path in seen or not tree.exists(path) or os.path.isdir(os.path.join(tree.root, path)):
        return ""
    seen.add(path)
    text = tree.read(path)
    out = text
    for match in re.finditer(r'^\s*(?:source|\.)\s+((?:"[^"]*"|[^\s;"])+)', text, re.M):
        # "$here/x", "${BASH_SOURCE%/*}/x", "$(dirname "$0")/x": the part
        # after the variable, from the top or from the script's folder.
        name = re.sub(r'^.*[})]/|^\$\w+/', "", match.group(1).replace('"', ""))
        for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(path), name))):
            if tree.exists(candidate):
                out += sourced_files(tree, candidate, seen)
                break
    return out


def option_accepted(tree, script, option, cmake_names):
    source = sourced_files(tree, script, set())
    name = option.split("=")[0]
    if name.startswith("-D") and not name.startswith("--"):
        variable = name[2:]
        # A script whose remaining arguments are -D settings (options_rest
        # '-D?*') hands every one on; another names each it passes.
        passes_on = ("CMAKE_ARG" in source or "options_rest '-D" in source
                     or re.search(re.escape(name) + r"(?![\w])", source))
        if not passes_on:
            return f"{script} takes no CMake arguments, so not {name}"
        if variable not in cmake_names:
            return f"{variable} is not a CMake setting of this project"
        return None
    if re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", source):
        return None
    return f"{script} does not take {name}"


def cmake_settings(tree):
    names = set()
    for path in tree.files:
        if path == "CMakeLists.txt" or path.endswith(".cmake") or path.endswith("/CMakeLists.txt"):
            for match in re.finditer(r"\b(?:option|set)\s*\(\s*(\w+)", tree.read(path)):
                names.add(match.group(1))
    names.update({"CMAKE_BUILD_TYPE", "CMAKE_PREFIX_PATH", "CMAKE_INSTALL_PREFIX",
                  "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_TOOLCHAIN_FILE"})
    return names


def sentence_starts(prose):
    """Offsets of the sentences after the first in a prose text."""
    for match in re.finditer(r"[.!?][\"')\]*_]*(\s+)(?=\S)", prose):
        before = prose[:match.start() + 1]
        if before.endswith(ABBREVIATIONS) or re.search(r"\b[A-Za-z]\.$", before):
            continue
        yield match.end()


NEWS_HEADING = re.compile(r"## (\d+)\.(\d+)\.(\d+) \((\d{4}-\d{2}-\d{2})\)$")
# The changelog indents an item's lines by two more than NEWS.md does.
NEWS_WIDTH = 78


def news_findings(tree, text):
    """(line, what) for release notes that the build cannot make a changelog of."""
    found = []
    version = tree.read("VERSION").strip() if tree.exists("VERSION") else None
    entries = []
    in_entry = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("## "):
            match = NEWS_HEADING.match(line)
            in_entry = True
            if not match:
                found.append((number, f"'{line}' is not '## MAJOR.MINOR.PATCH (YYYY-MM-DD)'"))
                continue
            try:
                day = datetime.date.fromisoformat(match.group(4))
            except ValueError:
                found.append((number, f"{match.group(4)} is no day of the calendar"))
                continue
            entries.append((number, tuple(int(g) for g in match.groups()[:3]), day))
        elif line.startswith("#"):
            in_entry = False
        elif in_entry and line.strip():
            if not (line.startswith("- ") or line.startswith("  ")):
                found.append((number, "neither a '- ' item nor its continuation: the changelog would drop it"))
            elif len(line) > NEWS_WIDTH:
                found.append((number, f"{len(line)} columns: the changelog's line would pass 80"))
    for (_, newer, newer_day), (number, older, older_day) in zip(entries, entries[1:]):
        if older >= newer:
            found.append((number, "versions must fall down the file: "
                          + ".".join(map(str, older)) + " comes after " + ".".join(map(str, newer))))
        elif older_day > newer_day:
            found.append((number, f"dates must not rise down the file: {older_day} after {newer_day}"))
    if version and (not entries or ".".join(map(str, entries[0][1])) != version):
        first = ".".join(map(str, entries[0][1])) if entries else "none"
        found.append((entries[0][0] if entries else 1,
                      f"VERSION is {version}, but the first entry is {first}: a new version starts with its entry"))
    return found


def picks(pattern, name):
    """Whether scripts/test's PATTERN picks the stage NAME: the name holds
    it, whatever its case."""
    return pattern.lower() in name.lower()


def item_head_spans(text):
    """The code spans that open a list item, joined by commas or "and":
    `gcc, hidraw` (seconds): ... gives gcc, hidraw."""
    body = re.sub(r"^\s*([-*+]|\d+\.)\s+", "", text)
    heads, at = [], 0
    head = re.compile(r"(?:\s*,?\s+and\s+|\s*,\s*)?`([^`]+)`")
    while match := head.match(body, at):
        if heads == [] and match.start(1) != 1:
            break
        heads.append(match.group(1))
        at = match.end()
    return heads


PROGRAM_GAP = re.compile(r"\s*,\s*|\s*,?\s+(?:and|or)\s+")


def program_lists(text, programs):
    """(offset, names) of each list of programs in text: two or more of them,
    each perhaps in a path (build/tally-send) or possessive, joined by
    commas, "and" or "or"."""
    plain = text.replace("`", " ")
    alternatives = "|".join(re.escape(n) for n in sorted(programs, key=len, reverse=True))
    occurrence = re.compile(r"(?<![\w.-])(?:[\w.-]+/)*(" + alternatives
                            + r")(?:\.exe|\.1)?(?:'s)?(?![\w-])")
    run, last_end = [], None
    for match in occurrence.finditer(plain):
        if run and not PROGRAM_GAP.fullmatch(plain[last_end:match.start()]):
            yield run[0][0], [n for _, n in run]
            run = []
        run.append((match.start(), match.group(1)))
        last_end = match.end()
    if run:
        yield run[0][0], [n for _, n in run]


def guide_findings(tree, blocks, find):
    """The guide's stages, map, file names and lists of programs, against the tree."""
    headings = [b for b in blocks if b[0] == "heading"]
    sections = {b[2]: b[3] for b in headings}
    # A guide with sections keeps the two that these checks read.
    for wanted, what in ((STAGES_SECTION, "stages"), (MAP_SECTION, "parts")):
        if headings and wanted not in sections:
            find(1, f"no section '{wanted}', where the guide names the tree's {what}")
    stages, error = tree.stages()
    if error:
        find(1, f"cannot list the stages by scripts/test --list: {error}")
    programs = [name for name, _ in tree.programs]
    stage_items, map_named = [], set()

    def stage_pattern(number, pattern, where):
        if not error and not any(picks(pattern, name) for name in stages):
            find(number, f"{where} '{pattern}' picks no stage of scripts/test --list")

    def program_list(number_of, text):
        for offset, listed in program_lists(text, programs):
            if len(set(listed)) > 1 and set(listed) != set(programs):
                find(number_of(offset), "a list of the programs without "
                     + ", ".join(p for p in programs if p not in listed))

    for block in blocks:
        if block[0] == "code":
            _, info, lines, _, _ = block
            for number, line in lines:
                if info in ("sh", "bash"):
                    for _, pattern in test_patterns(tree, line):
                        stage_pattern(number, pattern, "scripts/test's pattern")
                program_list(lambda _o, n=number: n, line)
            continue
        if block[0] != "para":
            continue
        _, lines, is_item, section = block
        para = Paragraph(lines)
        spans = code_spans(para.text)
        for start, _, content in spans:
            for _, pattern in test_patterns(tree, content):
                stage_pattern(para.line_at(start), pattern, "scripts/test's pattern")
            # A file's name written alone: a name of the tree's, by the
            # extensions its files have (not what a build or a run makes).
            name = content.strip()
            base, extension = os.path.splitext(name)
            if re.fullmatch(r"[\w*?\[\].-]+", name) and extension in tree.extensions \
                    and re.search(r"[A-Za-z]", base) \
                    and not any(fnmatch.fnmatch(os.path.basename(f), name) for f in tree.files):
                find(para.line_at(start), f"no file {name} in the tree")
        heads = item_head_spans(para.text) if is_item else []
        if section == STAGES_SECTION:
            for pattern in heads:
                stage_pattern(para.starts[0][1], pattern, "the stage")
            stage_items += heads
        if section == MAP_SECTION:
            if heads and not tree.exists(heads[0].rstrip("/")):
                find(para.starts[0][1], f"the map names {heads[0]}, which is not in the tree")
            map_named.update(c.strip().rstrip("/") for _, _, c in spans)
        program_list(para.line_at, para.text)
    if STAGES_SECTION in sections and not error:
        for name in stages:
            if not any(picks(pattern, name) for pattern in stage_items):
                find(sections[STAGES_SECTION],
                     f"no item of '{STAGES_SECTION}' picks the stage '{name}'")
    if MAP_SECTION in sections:
        for folder in sorted(tree.top_folders - map_named):
            find(sections[MAP_SECTION], f"the map does not name {folder}/, a folder of the tree")


def check_document(tree, path, text, names, shown_as=None):
    """The findings for one document; shown_as names it in them."""
    shown = shown_as or path
    findings = []
    kind, blocks = blocks_of(path, text)
    output = Output(tree.literals())
    cmake_names = cmake_settings(tree)

    def find(line, what):
        findings.append(Finding(shown, line, what))

    def check_paths(lines):
        for number, line in lines:
            for _, word in tree_paths(tree, line):
                if not tree.exists(word):
                    find(number, f"no {word} in the tree")

    def check_commands(number_of, code_text):
        for offset, script, options in commands(code_text):
            if not tree.exists(script) or os.path.isdir(os.path.join(tree.root, script)):
                continue
            for option in options:
                problem = option_accepted(tree, script, option, cmake_names)
                if problem:
                    find(number_of(offset), f"option {option}: {problem}")

    def check_output(number, line, program_text):
        if line.strip() and not output.line_matches(line):
            find(number, f"quoted as {program_text} output, but no program prints it: {line.strip()}")

    if path == USERS_README and text.count("\n") > README_MAX_LINES:
        find(README_MAX_LINES + 1, f"the README is for users: {text.count(chr(10))} lines, more than "
             f"{README_MAX_LINES}; what serves contributors belongs in CONTRIBUTING.md")

    skip_prose_sections = {"NAME", "SYNOPSIS", "SEE ALSO"}
    for index, block in enumerate(blocks):
        next_is_code = index + 1 < len(blocks) and blocks[index + 1][0] == "code"
        if block[0] == "code":
            _, info, lines, intro, section = block
            check_paths(lines)
            for number, line in lines:
                check_commands(lambda _o, n=number: n, line)
            is_output = (kind == "markdown" and info == "") or (
                kind != "markdown" and info != "tag" and re.search(r"\bprints?\b", intro))
            if is_output:
                for number, line in lines:
                    check_output(number, line, "the programs'")
            continue
        if block[0] != "para":
            continue
        _, lines, _, section = block
        para = Paragraph(lines)
        spans = code_spans(para.text) if kind == "markdown" else []
        check_paths(lines)
        for start, _, content in spans:
            check_commands(lambda o, s=start: para.line_at(s + o), content)
        if kind == "markdown":
            for match in re.finditer(r"\[([^\]]*)\]\(([^)\s]+)\)", blank_spans(para.text, spans)):
                target = match.group(2)
                if re.match(r"[a-z]+:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                target_path = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                    if file_part else path
                number = para.line_at(match.start())
                if file_part and not tree.exists(target_path):
                    find(number, f"link to {file_part}, which is not in the tree")
                    continue
                if anchor:
                    target_text = text if not file_part else tree.read(target_path)
                    if target_path.endswith(".md") and anchor not in github_anchors(target_text):
                        find(number, f"link to #{anchor}, which no heading of {file_part or shown} makes")
        if section.upper() in skip_prose_sections and kind == "roff":
            continue
        # Prose: code spans stand as one neutral word.
        prose = blank_spans(para.text, spans, "C") if spans else para.text
        prose = re.sub(r"^\s*([-*+]|\d+\.)\s+", "", prose)
        end = re.sub(r"[\s\"')\]*_`]+$", "", prose)
        # A sentence may run on through a code block, as a manual page's does.
        if not re.search(r"[.:;!?\u2026]$", end) and not next_is_code:
            last = para.starts[-1][1]
            find(last, "the paragraph stops mid-sentence: "
                 + " ".join(para.text.split()[-6:]))
        starts = [0] + list(sentence_starts(prose))
        for begin, finish in zip(starts, starts[1:] + [len(prose)]):
            sentence = prose[begin:finish]
            if RUN_OUTCOME.search(sentence) and not any(
                    tree.exists(m.group(0)) for m in PRODUCER.finditer(para.text)):
                find(para.line_at(begin), "a figure of runs, but the paragraph names no test or "
                     "benchmark that produces it: " + " ".join(sentence.split()[:8]))
            # A pointer to the guide that gives the proofs claims none.
            if path == USERS_README and PROOF.search(sentence) and "CONTRIBUTING.md" not in sentence:
                find(para.line_at(begin + PROOF.search(sentence).start()),
                     "the README claims a proof of the tests, which CONTRIBUTING.md gives beside "
                     "its stage: " + " ".join(sentence.split()[:8]))
        for offset in sentence_starts(prose):
            word = re.match(r"[\w'-]+", prose[offset:])
            if not word or not word.group(0)[0].islower():
                continue
            first = word.group(0).rstrip("'s")
            if "-" in first or re.search(r"\d", first) or first in names or word.group(0) in names:
                continue
            find(para.line_at(offset),
                 "a sentence starts in lower case, like the tail of a lost one: "
                 + " ".join(para.text[offset:].split()[:6]))
        if re.search("troubleshoot", section, re.I):
            for match in re.finditer(r'"([^"]+)"', blank_spans(para.text, spans)):
                if not output.quote_matches(match.group(1)):
                    find(para.line_at(match.start()),
                         f"quoted as the programs' words, but no program prints it: \"{match.group(1)}\"")
    if path == GUIDE:
        guide_findings(tree, blocks, find)
    if path == "NEWS.md":
        for number, what in news_findings(tree, text):
            find(number, what)
    return findings


def code_words(texts):
    """Lower-case words the documents write as code: names, not sentence tails."""
    words = set(LOWER_CASE_NAMES)
    for path, text in texts:
        kind, blocks = blocks_of(path, text)
        pieces = []
        for block in blocks:
            if block[0] == "code":
                pieces += [t for _, t in block[2]]
            elif block[0] == "para" and kind == "markdown":
                pieces += [c for _, _, c in code_spans(Paragraph(block[1]).text)]
        for piece in pieces:
            words.update(re.findall(r"[a-z][\w-]*", piece))
    return words


def check(tree, documents):
    """documents: (file to read, path in the tree it stands for)."""
    texts = []
    for file, as_path in documents:
        with open(file, encoding="utf-8") as f:
            texts.append((as_path, f.read()))
    names = code_words(texts)
    findings = []
    for (file, as_path), (_, text) in zip(documents, texts):
        findings += check_document(tree, as_path, text, names,
                                   shown_as=file if file != os.path.join(tree.root, as_path) else as_path)
    return findings


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(__file__), "../..")))
    parser.add_argument("files", nargs="*", metavar="FILE[=AS]")
    args = parser.parse_args(argv)
    tree = Tree(args.root)
    documents = []
    pages = [f"doc/{name}.1" for name, _ in tree.programs]
    for item in args.files or DOCUMENTS + pages:
        file, _, as_path = item.partition("=")
        as_path = as_path or os.path.relpath(os.path.abspath(file), os.path.abspath(args.root))
        documents.append((file if args.files else os.path.join(args.root, file), as_path))
    findings = check(tree, documents)
    for finding in findings:
        print(finding)
    if not findings:
        print(f"ok - {len(documents)} documents: links, paths, options, prose, quoted output, figures,"
              " and the guide's stages and programs hold")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

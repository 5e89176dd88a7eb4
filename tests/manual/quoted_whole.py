"""The manual says what the program prints, word for word, as a reader sees it.

mdoc reads a word that names one of its macros (No, Ns, Pa, Ar, ...) as that
macro, even inside a quotation, so a message can render with a word gone and
neither groff nor mandoc warns. Each page is rendered by both, and:
  - every quotation in it (.Dq, .Ql, .Qq, .Sq, .Dl) reads whole: the words of
    the source line, with their escapes resolved, stand in that order;
  - every reason of the program's own (a `refused(...)` in its sources) and
    every remark that ends a line of status 2 reads whole in its manual.

Usage: quoted_whole.py SOURCE_DIR
"""

import pathlib
import re
import subprocess
import sys

QUOTING = (".Dq ", ".Ql ", ".Qq ", ".Sq ", ".Dl ")
# mdoc takes a lone punctuation mark after the quotation's words as a closing
# delimiter, put outside the quotes.
DELIMITER = re.compile(r"^[.,:;)\]?!]$")


def render(page):
    """The page as each renderer shows it, on lines long enough never to break."""
    renders = {
        "mandoc": ["mandoc", "-T", "utf8", "-O", "width=1000", str(page)],
        "groff": ["groff", "-mandoc", "-Tutf8", "-rLL=1000n", "-rHY=0", str(page)],
    }
    shown = {}
    for name, command in renders.items():
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        out = re.sub(".\b", "", out)  # overstrikes: bold and underline
        shown[name] = " ".join(out.split())
    return shown


def unescape(text):
    return text.replace("\\&", "").replace("\\e", "\\").replace("\\-", "-")


def quotations(page):
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if not line.startswith(QUOTING):
            continue
        words = arguments(line[4:])
        while words and DELIMITER.match(words[-1]):
            words.pop()
        if words:
            yield number, unescape(" ".join(words))


def arguments(text):
    """A macro line's arguments as mdoc splits them: at blanks, but an
    argument that opens with a quote runs to the closing one, and a doubled
    quote inside it stands for one."""
    words = []
    at = 0
    while at < len(text):
        if text[at] == " ":
            at += 1
        elif text[at] == '"':
            word, at = "", at + 1
            while at < len(text):
                if text.startswith('""', at):
                    word, at = word + '"', at + 2
                elif text[at] == '"':
                    at += 1
                    break
                else:
                    word, at = word + text[at], at + 1
            words.append(word)
        else:
            end = text.find(" ", at)
            end = len(text) if end < 0 else end
            words.append(text[at:end])
            at = end
    return words


def program_reasons(src):
    """The reasons the program itself gives, and the remarks of status 2."""
    reasons = []
    for unit in sorted(src.glob("*.cpp")):
        if unit.name == "preview.cpp":
            continue  # the preview's own, not the program's
        code = unit.read_text()
        reasons += re.findall(r'refused\(\s*"[^"]*",\s*[^,]+,\s*"([^"]+)"\)', code, re.S)
    outcome = (src / "outcome.hpp").read_text()
    reasons += re.findall(r'inline constexpr const char\* \w+ = "([^"]+)";', outcome)
    return sorted(set(reasons))


def main():
    source = pathlib.Path(sys.argv[1])
    faults = []
    pages = {p: render(p) for p in sorted((source / "man").glob("*.[18]"))}
    for page, shown in pages.items():
        for number, quoted in quotations(page):
            for renderer, text in shown.items():
                if quoted not in text:
                    faults.append("%s:%d: %s does not show %r" % (page.name, number, renderer, quoted))
    manual = pages[source / "man" / "papyrodesk-shares.8"]
    reasons = program_reasons(source / "src")
    if len(reasons) < 5:
        faults.append("found only %d of the program's reasons in its sources" % len(reasons))
    for reason in reasons:
        for renderer, text in manual.items():
            if reason not in text:
                faults.append("papyrodesk-shares.8: %s does not show the program's %r" % (renderer, reason))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%d quotations and %d of the program's reasons read whole" %
          (sum(len(list(quotations(p))) for p in pages), len(reasons)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

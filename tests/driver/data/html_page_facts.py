#!/usr/bin/env python3
"""Parses an HTML page of a vantrel run and prints its structure, one fact a
line ("key value"), for the driver tests to check: elements are counted by
a real parser, so an unescaped text would show as an element of its own.

Usage: html_page_facts.py PAGE
"""
import html.parser
import sys
from collections import Counter


class Facts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = Counter()
        self.stack = []
        self.lines = []
        self.text_of = None  # (key, parts) while inside a watched element
        self.root_attrs = {}
        self.sections = []
        self.errors = []
        self.pending_title = None  # what the next <title> in the SVG names

    def emit(self, key, value):
        self.lines.append(f"{key} {value}")

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags[tag] += 1
        classes = (a.get("class") or "").split()
        if tag == "html":
            self.root_attrs = a
        if tag == "section":
            self.sections.append(a.get("id", ""))
        if tag == "rect" and "b" in classes:
            outcome = [c for c in classes if c.startswith("b-")]
            self.emit("bar", " ".join(outcome + (["lk"] if "lk" in classes else []) +
                                      ([f"link={a['data-c']}"] if "data-c" in a else [])))
            self.pending_title = "bar-title"
        elif tag == "rect" and ("st" in classes or "st-x" in classes):
            self.emit("start", "ok" if "st" in classes else "failed")
            self.pending_title = None
        if tag == "title" and "svg" in self.stack and self.pending_title:
            self.text_of = (self.pending_title, [])
            self.pending_title = None
        if tag == "article":
            self.emit("article", f"{a.get('id')} {a.get('data-status')}")
        if tag == "span" and self.stack and self.stack[-1] == "pre" and classes:
            self.text_of = ("diff-" + classes[0], [])
        if tag == "li" and "data-count" in a:
            self.emit("total", f"{(a.get('class') or '')} {a['data-count']}")
        if tag == "table":
            self.emit("table", a.get("id", ""))
        if tag == "tr" and "tbody" in self.stack:
            self.tags["body-row"] += 1
        if tag == "code" and "kept" in classes:
            self.text_of = ("kept", [])
        if tag == "pre" and "log" in classes:
            self.emit("log-tail", "yes")
        if tag not in ("meta", "path", "rect", "circle", "br"):
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_endtag(self, tag):
        if self.text_of and tag in ("title", "span", "code"):
            key, parts = self.text_of
            self.emit(key, "".join(parts).replace("\\", "\\\\").replace("\n", "\\n"))
            self.text_of = None
        if tag in ("rect", "meta", "path", "circle", "br"):
            return
        if not self.stack or self.stack[-1] != tag:
            self.errors.append(f"unbalanced </{tag}> in {'/'.join(self.stack)}")
            return
        self.stack.pop()

    def handle_data(self, data):
        if self.text_of:
            self.text_of[1].append(data)


def main():
    with open(sys.argv[1], encoding="utf-8", errors="strict") as f:
        text = f.read()
    p = Facts()
    p.feed(text)
    p.close()
    for line in p.lines:
        print(line)
    for tag in sorted(p.tags):
        print(f"tag {tag} {p.tags[tag]}")
    print("sections " + " ".join(p.sections))
    print("script-ok " + ("yes" if p.root_attrs.get("data-script") == "ok" else "no"))
    print("external " + ("yes" if any(s in text for s in ("src=\"http", "href=\"http", "@import", "url(http")) else "no"))
    for e in p.errors:
        print("error " + e)
    if p.stack:
        print("error unclosed " + "/".join(p.stack))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Fails when code goes on with an object after emitting one of its signals without asking whether
# it still lives. Applications delete objects from their slots, so after every Q_EMIT the rest of
# the function must either leave at once or ask a Korvi::Private::LifeGuard in the very next
# statement:
#
#     const LifeGuard alive(this);
#     Q_EMIT itemAdded(jid);
#     if (!alive) {
#         return;
#     }
#
# Leaving at once is reaching the end of the function or lambda through the ends of blocks that
# do not loop (an emission in a loop body goes on with the next item), or a return whose value
# names nothing of the object. The log signals (logMessage, setGauge, updateCounter) are exempt:
# their slots may not delete the emitter (korviloggable.h says so). RAII helpers that write back
# when a scope ends (QScopedValueRollback, qScopeGuard) are refused outright: the write-back runs
# after the handlers inside the scope, which may have deleted the object.
#
# An exception is a line of the allow-list (tests/emissions-allowed.txt by default):
#     <file relative to the scanned tree> | <function> | <signal> | <why it is safe>
# where <function> is the enclosing function as the report prints it.
#
# Usage: checkemissions.py [--root DIR] [--only SUBDIR] [--allow FILE] [--no-allow]

import argparse
import os
import re
import sys

LOG_SIGNALS = {"logMessage", "setGauge", "updateCounter"}
# Writes of bindable properties run their observers on the spot, like slots of a signal.
PROPERTY_WRITES = {"writeProperty"}
WRITE_BACK_HELPERS = {"QScopedValueRollback", "qScopeGuard"}
CONTROL_KEYWORDS = {"if", "for", "while", "switch", "catch"}
LOOP_KEYWORDS = {"for", "while", "do"}
SPECIFIERS = {"const", "override", "final", "noexcept", "mutable", "volatile", "&", "&&"}
TYPE_SCOPE_KEYWORDS = {"namespace", "class", "struct", "union", "enum"}
# Free functions and operators that a return value may call without touching the object.
FREE_CALLS = {
    "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast", "sizeof", "alignof",
    "qMin", "qMax", "qAbs", "qBound", "qMove", "qExchange", "qobject_cast", "decltype",
}

TOKEN_RE = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<num>\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)
  | (?P<op>::|->\*?|\+\+|--|<<=|>>=|<=>|&&|\|\||[-+*/%&|^!=<>]=|\.\.\.|[][(){};:,.?~!%^&*+=<>/|-])
  | (?P<other>.)
    """,
    re.VERBOSE | re.DOTALL,
)


def is_digit_separator(text, i):
    """Whether the quote at i separates digits (1'000) rather than opening a character literal
    (u'/')."""
    k = i - 1
    while k >= 0 and (text[k].isalnum() or text[k] in "_'"):
        k -= 1
    return k + 1 < i and text[k + 1].isdigit()


def strip_comments_and_literals(text):
    """Replaces comments, string and character literals by spaces, keeping line breaks."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            j = n if j == -1 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_") or text[i - 1] in "u8LU"):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end == -1 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c == '"' or (c == "'" and not is_digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            # Preprocessor lines (with their continuations) are not code of any function.
            j = i
            while True:
                e = text.find("\n", j)
                if e == -1:
                    e = n
                    break
                if text[e - 1] != "\\":
                    break
                j = e + 1
            out.append(re.sub(r"[^\n]", " ", text[i:e]))
            i = e
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def tokenize(text):
    tokens = []
    line = 1
    for m in TOKEN_RE.finditer(text):
        s = m.group(0)
        if m.lastgroup == "ws":
            line += s.count("\n")
            continue
        tokens.append(Token(s, line))
    return tokens


class Blocks:
    """The brace structure of one file: what each '{' opens, and where it ends."""

    def __init__(self, tokens):
        self.tokens = tokens
        self.match = {}
        self.paren_match = {}
        stack = []
        pstack = []
        for i, t in enumerate(tokens):
            if t.text == "{":
                stack.append(i)
            elif t.text == "}":
                if stack:
                    o = stack.pop()
                    self.match[o] = i
                    self.match[i] = o
            elif t.text in "([":
                pstack.append(i)
            elif t.text in ")]":
                if pstack:
                    o = pstack.pop()
                    self.paren_match[o] = i
                    self.paren_match[i] = o
        self.kinds = {}
        for i, t in enumerate(tokens):
            if t.text == "{":
                self.kinds[i] = self._kind(i)
        self._class_cache = {}
        # The innermost '(' around each token (-1 outside parentheses).
        self.paren_inner = [-1] * len(tokens)
        pstack = []
        for i, t in enumerate(tokens):
            if t.text in ")]" and pstack:
                pstack.pop()
            elif t.text in "{};":
                # Braces and statements inside a lambda argument reset nothing here: the
                # parentheses of the call around the lambda still hold.
                pass
            self.paren_inner[i] = pstack[-1] if pstack else -1
            if t.text in "([":
                pstack.append(i)
        # The innermost '{' around each token, and the '{' around each '{'.
        self.inner = [-1] * len(tokens)
        self.parent = {}
        stack = []
        for i, t in enumerate(tokens):
            if t.text == "}" and stack:
                stack.pop()
            self.inner[i] = stack[-1] if stack else -1
            if t.text == "{":
                self.parent[i] = stack[-1] if stack else -1
                stack.append(i)

    def _kind(self, i):
        toks = self.tokens
        j = i - 1
        if j < 0:
            return ("compound", None)
        prev = toks[j].text
        if prev in (";", "{", "}", ":"):
            return ("compound", None)
        if prev == "else":
            return ("else", None)
        if prev == "do":
            return ("do", None)
        if prev == "try":
            return ("try", None)
        if prev == "]":
            return ("lambda", None)
        if prev in ("=", ",", "(", "return", "co_return", "co_yield", "?", "[", "<", "&&", "||"):
            return ("init", None)
        # Skip specifiers and a trailing return type back to the parameter list.
        k = j
        while k >= 0 and toks[k].text in SPECIFIERS:
            k -= 1
        if k >= 0 and toks[k].text != ")":
            # A trailing return type: ") -> Type {" or a lambda's "] (...) -> T {".
            m = k
            depth = 0
            while m >= 0:
                tt = toks[m].text
                if tt in (">",):
                    depth += 1
                elif tt == "<":
                    depth -= 1
                elif depth == 0 and tt == "->":
                    break
                elif depth == 0 and tt in (";", "{", "}", "(", "="):
                    m = -1
                    break
                m -= 1
            if m >= 0 and toks[m].text == "->":
                k = m - 1
                while k >= 0 and toks[k].text in SPECIFIERS:
                    k -= 1
        if k >= 0 and toks[k].text == ")":
            o = self.paren_match.get(k)
            if o is None or o == 0:
                return ("function", None)
            before = toks[o - 1].text
            if before in CONTROL_KEYWORDS:
                return (before, None)
            if before == "]":
                return ("lambda", None)
            if before in ("constexpr",) and o >= 2 and toks[o - 2].text == "if":
                return ("if", None)
            return ("function", self._function_name(o))
        # "namespace X {", "class X : public Y {", "enum class E : int {", "Type name {" ...
        m = j
        while m >= 0 and toks[m].text not in (";", "{", "}"):
            if toks[m].text in TYPE_SCOPE_KEYWORDS:
                # The scope's name: the first name after the keyword but export macros.
                name = None
                for k in range(m + 1, j + 1):
                    t = toks[k].text
                    if t in TYPE_SCOPE_KEYWORDS or re.match(r"[A-Z0-9_]+$", t):
                        continue
                    if re.match(r"[A-Za-z_]\w*$", t):
                        name = t
                    break
                return ("scope", name)
            m -= 1
        if toks[j].text == "extern":
            return ("scope", None)
        return ("init", None)

    def _function_name(self, open_paren):
        toks = self.tokens
        k = open_paren - 1
        parts = []
        # name, or Class::name, or Class::~Class; stop at the return type.
        while k >= 0 and re.match(r"[A-Za-z_]\w*$", toks[k].text):
            parts.append(toks[k].text)
            k -= 1
            if k >= 0 and toks[k].text == "~":
                parts.append("~")
                k -= 1
            if k >= 0 and toks[k].text == "::":
                parts.append("::")
                k -= 1
                continue
            break
        name = "".join(reversed(parts))
        # A constructor's initialiser list: "Foo::Foo(...) : a(x), b(y) {" names the last member.
        m = k
        if m >= 0 and toks[m].text in (",", ":"):
            depth = 0
            while m >= 0:
                t = toks[m].text
                if t in (")", "}"):
                    depth += 1
                elif t in ("(", "{"):
                    if depth == 0:
                        break
                    depth -= 1
                elif depth == 0 and t == ":" and m > 0 and toks[m - 1].text == ")":
                    o = self.paren_match.get(m - 1)
                    if o is not None:
                        return self._function_name(o)
                elif depth == 0 and t in (";", "}"):
                    break
                m -= 1
        return name or "?"

    def enclosing_class(self, i):
        """The class of the function around token i: its qualifier, else the class it is
        defined in; '' for a free function."""
        brace = self.inner[i]
        if brace not in self._class_cache:
            self._class_cache[brace] = self._enclosing_class(brace)
        return self._class_cache[brace]

    def _enclosing_class(self, k):
        while k >= 0:
            kind, name = self.kinds.get(k, ("compound", None))
            if kind == "function":
                if name and "::" in name:
                    return name.rsplit("::", 1)[0].split("::")[-1]
                m = self.parent.get(k, -1)
                while m >= 0:
                    mkind, mname = self.kinds.get(m, ("compound", None))
                    if mkind == "scope" and mname and toks_is_class(self.tokens, m):
                        return mname
                    m = self.parent.get(m, -1)
                return ""
            k = self.parent.get(k, -1)
        return ""

    def enclosing_function(self, i, lambdas=True):
        """The name of the function around token i, with ' (lambda)' for a lambda body (or None
        for a lambda body when lambdas is false); '?' outside any function."""
        lambda_seen = False
        k = self.inner[i]
        while k >= 0:
            kind, name = self.kinds.get(k, ("compound", None))
            if kind == "lambda":
                if not lambdas:
                    return None
                lambda_seen = True
            elif kind == "function":
                return (name or "?") + (" (lambda)" if lambda_seen else "")
            elif kind in ("scope",):
                return "?"
            k = self.parent.get(k, -1)
        return "?"


def toks_is_class(tokens, brace):
    """Whether the scope opened at brace is a class or struct (not a namespace)."""
    m = brace - 1
    while m >= 0 and tokens[m].text not in (";", "{", "}"):
        if tokens[m].text in ("class", "struct", "union"):
            return True
        if tokens[m].text == "namespace":
            return False
        m -= 1
    return False


def family(cls):
    """KorviFooPrivate and KorviFoo are one object."""
    return cls[:-len("Private")] if cls.endswith("Private") else cls


def statement_end(tokens, i):
    """Index of the ';' that ends the statement starting at i (depth 0)."""
    depth = 0
    n = len(tokens)
    while i < n:
        t = tokens[i].text
        if t in "([{":
            depth += 1
        elif t in ")]}":
            depth -= 1
            if depth < 0:
                return i - 1
        elif t == ";" and depth == 0:
            return i
        i += 1
    return n - 1


def skip_statement(blocks, i):
    """Index just past the statement (or block, or if/else chain) starting at i."""
    toks = blocks.tokens
    n = len(toks)
    if i >= n:
        return n
    t = toks[i].text
    if t == "{":
        return blocks.match.get(i, n - 1) + 1
    if t in ("if", "for", "while", "switch"):
        j = i + 1
        if j < n and toks[j].text == "constexpr":
            j += 1
        if j < n and toks[j].text == "(":
            j = blocks.paren_match.get(j, j) + 1
        j = skip_statement(blocks, j)
        if t == "if" and j < n and toks[j].text == "else":
            j = skip_statement(blocks, j + 1)
        return j
    if t == "do":
        j = skip_statement(blocks, i + 1)
        return statement_end(toks, j) + 1
    if t == "try":
        j = skip_statement(blocks, i + 1)
        while j < n and toks[j].text == "catch":
            j = blocks.paren_match.get(j + 1, j + 1) + 1
            j = skip_statement(blocks, j)
        return j
    return statement_end(toks, i) + 1


def expression_touches_object(tokens):
    """Whether a return value may read the object: 'this', a d or q pointer, an m_ member, or
    an unqualified call of a lower-case name (a member function)."""
    for k, t in enumerate(tokens):
        s = t.text
        nxt = tokens[k + 1].text if k + 1 < len(tokens) else ""
        prv = tokens[k - 1].text if k > 0 else ""
        if s == "this":
            return True
        if s in ("d", "q") and nxt in ("->", ".") and prv not in (".", "->", "::"):
            return True
        if s.startswith("m_") and prv not in (".", "->", "::"):
            return True
        if (re.match(r"[a-z_][A-Za-z_0-9]*$", s) and nxt == "(" and prv not in (".", "->", "::")
                and s not in FREE_CALLS and not s.startswith("q")):
            return True
    return False


class Finding:
    def __init__(self, path, line, function, signal, reason):
        self.path = path
        self.line = line
        self.function = function
        self.signal = signal
        self.reason = reason

    def key(self):
        return (self.path, self.function, self.signal)

    def __str__(self):
        return f"{self.path}:{self.line}: {self.function}: {self.signal}: {self.reason}"


def is_guard_check(tokens, i, guards):
    """Whether the statement at i is 'if (!guard ...' or 'if (!guard.alive() ...'."""
    n = len(tokens)
    if i + 3 >= n or tokens[i].text != "if" or tokens[i + 1].text != "(":
        return False
    j = i + 2
    if tokens[j].text != "!":
        return False
    name = tokens[j + 1].text
    return name in guards


def analyse_after(blocks, start, guards):
    """None when the code after an emission (from token index start) leaves or asks a guard,
    else the reason it fails."""
    toks = blocks.tokens
    n = len(toks)
    i = start
    while i < n:
        t = toks[i].text
        if t == "}":
            o = blocks.match.get(i)
            kind = blocks.kinds.get(o, ("compound", None))[0] if o is not None else "function"
            if kind in ("function", "lambda"):
                return None
            if kind in LOOP_KEYWORDS:
                return f"the loop goes on to its next round (line {toks[i].line}) without asking a guard"
            if kind in ("init", "scope"):
                return None
            i += 1
            if kind == "do":
                # "} while (...);"
                i = statement_end(toks, i) + 1
                continue
            # Branches that the emission's branch excludes are not run after it.
            while i < n and toks[i].text in ("else", "catch"):
                if toks[i].text == "else":
                    i = skip_statement(blocks, i + 1)
                else:
                    i = blocks.paren_match.get(i + 1, i + 1) + 1
                    i = skip_statement(blocks, i)
            continue
        if t in ("return", "co_return"):
            end = statement_end(toks, i)
            if expression_touches_object(toks[i + 1:end]):
                return f"the return value on line {toks[i].line} reads the object"
            return None
        if t == "break":
            # Out of the innermost loop or switch: go on after it.
            depth = 0
            k = i
            while k >= 0:
                if toks[k].text == "}":
                    depth += 1
                elif toks[k].text == "{":
                    if depth == 0:
                        kind = blocks.kinds.get(k, ("compound", None))[0]
                        if kind in ("for", "while", "do", "switch"):
                            break
                        if kind in ("function", "lambda"):
                            k = -1
                            break
                    else:
                        depth -= 1
                k -= 1
            if k < 0:
                return f"cannot follow the break on line {toks[i].line}"
            i = blocks.match.get(k, n - 1) + 1
            if blocks.kinds.get(k, ("compound",))[0] == "do":
                i = statement_end(toks, i) + 1
            continue
        if t == "continue":
            return f"the loop goes on to its next round (line {toks[i].line}) without asking a guard"
        if t in ("case", "default") and i + 1 < n:
            # Falls through into the next label's statements.
            j = i + 1
            while j < n and toks[j].text != ":":
                j += 1
            i = j + 1
            continue
        if t == ";":
            i += 1
            continue
        if is_guard_check(toks, i, guards):
            return None
        return f"line {toks[i].line} goes on without asking a guard"
    return None


def result_is_tested(blocks, i):
    """Whether the call at token i decides the flow with its result (a function that returns
    whether the object still lives): it stands in the condition of an if, switch or while, or
    is returned."""
    toks = blocks.tokens
    k = blocks.paren_inner[i]
    brace = blocks.inner[i]
    while k >= 0 and k > brace:
        if k > 0 and toks[k - 1].text in ("if", "switch", "while"):
            return True
        if k > 1 and toks[k - 1].text == "constexpr" and toks[k - 2].text == "if":
            return True
        k = blocks.paren_inner[k]
    # The start of the statement: back to the ';', '{' or '}' before it at the same depth.
    k = i - 1
    depth = 0
    while k > brace:
        t = toks[k].text
        if t in ")]":
            depth += 1
        elif t in "([":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and t in (";", "{", "}"):
            break
        k -= 1
    start = k + 1
    # Past the labels of a switch: "case Kind::A: return f();".
    while start < i and toks[start].text in ("case", "default"):
        while start < i and toks[start].text != ":":
            start += 1
        start += 1
    return toks[start].text in ("return", "co_return")


def guard_names(tokens):
    names = set()
    for k, t in enumerate(tokens):
        if t.text == "LifeGuard":
            j = k + 1
            if j < len(tokens) and tokens[j].text == "<":
                depth = 0
                while j < len(tokens):
                    if tokens[j].text == "<":
                        depth += 1
                    elif tokens[j].text == ">":
                        depth -= 1
                        if depth == 0:
                            break
                    j += 1
                j += 1
            if j < len(tokens) and re.match(r"[A-Za-z_]\w*$", tokens[j].text):
                names.add(tokens[j].text)
    return names


def emitted_signal(tokens, i):
    """The signal name of 'Q_EMIT [expr->|expr.]signal(...)' at i."""
    end = statement_end(tokens, i)
    name = "?"
    for k in range(i + 1, end + 1):
        if tokens[k].text == "(":
            if k > i + 1:
                name = tokens[k - 1].text
            break
    return name, end


class SourceFile:
    def __init__(self, path, rel):
        self.rel = rel
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_comments_and_literals(f.read())
        self.tokens = tokenize(text)
        self.blocks = Blocks(self.tokens)
        self.guards = guard_names(self.tokens)
        # (token index, signal, index of the statement's end) of each emission that counts.
        self.emissions = []
        for i, t in enumerate(self.tokens):
            if (t.text in PROPERTY_WRITES and i + 1 < len(self.tokens)
                    and self.tokens[i + 1].text == "(" and self.tokens[i - 1].text not in ("::",)
                    and self.blocks.enclosing_function(i) != "?"
                    and not self._is_definition(i)):
                self.emissions.append((i, t.text + "()", statement_end(self.tokens, i)))
                continue
            if t.text not in ("Q_EMIT", "emit"):
                continue
            if t.text == "emit" and not (i + 1 < len(self.tokens)
                                         and re.match(r"[A-Za-z_]", self.tokens[i + 1].text)):
                continue
            signal, end = emitted_signal(self.tokens, i)
            if signal not in LOG_SIGNALS:
                self.emissions.append((i, signal, end))

    def _is_definition(self, i):
        close = self.blocks.paren_match.get(i + 1)
        return close is not None and close + 1 < len(self.tokens) and \
            self.tokens[close + 1].text == "{"

    def emitting_functions(self):
        """(class, short name) of the functions that emit in their own body (not in a lambda
        of it); the class is '' for a free function."""
        found = set()
        for i, _, _ in self.emissions:
            function = self.blocks.enclosing_function(i, lambdas=False)
            if function and function != "?":
                found.add((family(self.blocks.enclosing_class(i)), function.split("::")[-1],
                           self.rel))
        return found

    def own_calls_of(self, emitting):
        """(class, short name) of the functions here that call one of their object's functions
        in emitting."""
        found = set()
        toks = self.tokens
        for i, t in enumerate(toks):
            if i + 1 >= len(toks) or toks[i + 1].text != "(" or i == 0:
                continue
            prev = toks[i - 1].text
            if prev == "::" or prev in ("Q_EMIT", "emit", "&", "~"):
                continue
            if prev in ("->", ".") and toks[i - 2].text not in ("this", "d", "q"):
                continue
            cls = family(self.blocks.enclosing_class(i))
            if (cls, t.text) in emitting:
                function = self.blocks.enclosing_function(i, lambdas=False)
                if function and function != "?":
                    found.add((cls, function.split("::")[-1]))
        return found

    def defined_functions(self):
        """(class, short name) of every function defined here."""
        found = set()
        for k, (kind, name) in self.blocks.kinds.items():
            if kind == "function" and name:
                # The class of a function is that of a token just inside its body.
                found.add((family(self.blocks.enclosing_class(k + 1)), name.split("::")[-1]))
        return found

    def findings(self, emitting):
        toks = self.tokens
        blocks = self.blocks
        result = []
        for i, t in enumerate(toks):
            if t.text in WRITE_BACK_HELPERS and not (i > 0 and toks[i - 1].text == "<"):
                function = blocks.enclosing_function(i)
                if function != "?":
                    result.append(Finding(self.rel, t.line, function, t.text,
                                          "writes back when its scope ends, after handlers that "
                                          "may have deleted the object"))
        for i, signal, end in self.emissions:
            reason = analyse_after(blocks, end + 1, self.guards)
            if reason:
                label = signal if signal.endswith("()") else "Q_EMIT " + signal
                result.append(Finding(self.rel, toks[i].line, blocks.enclosing_function(i),
                                      label, reason))
        # A call of a function that emits is an emission too: a call of the object's own
        # function (unqualified, or through this, d or q) when that function emits; a call on
        # another object when every function of that name in the tree emits.
        own_emitting, all_emitting = emitting
        own_names = {n for (_, n) in own_emitting}
        for i, t in enumerate(toks):
            if t.text not in all_emitting and t.text not in own_names:
                continue
            if i + 1 >= len(toks) or toks[i + 1].text != "(":
                continue
            if i > 0 and toks[i - 1].text in ("Q_EMIT", "emit", "&", "~"):
                continue
            function = blocks.enclosing_function(i)
            if function == "?":
                continue
            prev = toks[i - 1].text if i > 0 else ""
            receiver = toks[i - 2].text if prev in ("->", ".") and i > 1 else None
            if prev == "::":
                continue
            if receiver is None or receiver in ("this", "d", "q"):
                cls = family(blocks.enclosing_class(i))
                if not ((cls, t.text) in own_emitting
                        or (("", t.text) in own_emitting and receiver is None)):
                    continue
            elif t.text not in all_emitting:
                continue
            if result_is_tested(blocks, i):
                continue
            end = statement_end(toks, i)
            reason = analyse_after(blocks, end + 1, self.guards)
            if reason:
                result.append(Finding(self.rel, t.line, function, t.text + "()",
                                      reason + " (the call emits)"))
        return result


def read_allow_list(path):
    entries = {}
    if not path or not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split("|")]
            if len(parts) != 4 or not parts[3]:
                raise SystemExit(f"{path}:{number}: want '<file> | <function> | <signal> | <reason>'")
            entries[(parts[0], parts[1], parts[2])] = number
    return entries


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=os.path.join(here, "..", "src"),
                        help="the tree to scan (default: src/)")
    parser.add_argument("--only", action="append", default=[],
                        help="scan only this folder (relative to the root, or src/<folder>)")
    parser.add_argument("--allow", default=os.path.join(here, "emissions-allowed.txt"))
    parser.add_argument("--no-allow", action="store_true", help="ignore the allow-list")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    only = []
    for o in args.only:
        o = o.rstrip("/")
        if o.startswith("src/"):
            o = o[4:]
        only.append(o)
    allowed = {} if args.no_allow else read_allow_list(args.allow)
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(dirpath, name)
                files.append(SourceFile(path, os.path.relpath(path, root)))
    # Which functions emit is read from the whole tree, whatever part of it is checked.
    emitting_defs = set()
    defined = {}
    for f in files:
        emitting_defs |= f.emitting_functions()
        for cls, name in f.defined_functions():
            defined.setdefault(name, set()).add(cls)
    own_emitting = {(cls, name) for (cls, name, _) in emitting_defs}
    # A function that calls one of its object's emitting functions emits too.
    while True:
        more = set()
        for f in files:
            more |= f.own_calls_of(own_emitting)
        if more <= own_emitting:
            break
        own_emitting |= more
    # Free functions count only in their own file; for calls on other objects a name counts
    # when every class that defines it emits from it.
    all_emitting = {name for name, classes in defined.items()
                    if classes and all((cls, name) in own_emitting for cls in classes)}
    emitting = (own_emitting, all_emitting)
    used = set()
    failures = []
    scanned = 0
    for f in files:
        if only and not any(f.rel == o or f.rel.startswith(o + "/") for o in only):
            continue
        scanned += 1
        for finding in f.findings(emitting):
            if finding.key() in allowed:
                used.add(finding.key())
                continue
            failures.append(finding)
    failures.sort(key=lambda f: (f.path, f.line))
    for finding in failures:
        print(finding)
    stale = [k for k in allowed if k not in used
             and (not only or any(k[0] == o or k[0].startswith(o + "/") for o in only))]
    for key in stale:
        print(f"{args.allow}:{allowed[key]}: allowed but not found: {' | '.join(key)}")
    print(f"{scanned} files scanned, {len(failures)} emissions go on without a guard, "
          f"{len(stale)} stale allow-list entries")
    return 1 if failures or stale else 0


if __name__ == "__main__":
    sys.exit(main())

"""Writes the C++ header of the docstrings that help() shows for NeighborSampler's methods.

The stub package is their one source: the build runs this script on it, so that the
module, the stub and what a type checker or an editor shows can never disagree. Each text
is the first docstring of the method in the stub's NeighborSampler class (sample's first
overload), as ``ast.get_docstring`` gives it: without the stub's indentation.

Usage: generate_docstrings.py STUB HEADER
"""

import ast
import sys
from pathlib import Path

# C++ name of each method's text.
METHODS = {"__init__": "init_docstring", "sample": "sample_docstring"}
DELIMITER = "doc"


def docstrings(stub: str) -> dict[str, str]:
    """The docstring of each method of METHODS, by method name."""
    (cls,) = [
        node
        for node in ast.parse(stub).body
        if isinstance(node, ast.ClassDef) and node.name == "NeighborSampler"
    ]
    found: dict[str, str] = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef) and node.name in METHODS:
            text = ast.get_docstring(node)
            if node.name not in found and text is not None:
                found[node.name] = text
    missing = sorted(set(METHODS) - set(found))
    if missing:
        raise SystemExit(f"generate_docstrings: the stub documents no {', '.join(missing)}")
    return found


def header(texts: dict[str, str], stub_name: str) -> str:
    lines = [
        f"// Generated at build time from {stub_name} by generate_docstrings.py: edit",
        "// the docstrings there.",
        "#pragma once",
        "",
        "namespace sorvane {",
        "",
    ]
    for method, name in METHODS.items():
        text = texts[method]
        if f'){DELIMITER}"' in text:
            raise SystemExit(f"generate_docstrings: the docstring of {method} ends a raw string")
        lines += [f'inline constexpr const char* {name} = R"{DELIMITER}({text}){DELIMITER}";', ""]
    lines += ["}  // namespace sorvane", ""]
    return "\n".join(lines)


def main() -> None:
    stub, target = (Path(argument) for argument in sys.argv[1:])
    text = header(docstrings(stub.read_text(encoding="utf-8")), "sorvane-stubs/__init__.pyi")
    # Unchanged output keeps its time stamp, so nothing that includes it rebuilds.
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()

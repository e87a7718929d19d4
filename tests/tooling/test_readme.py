"""Every Python code block of the README runs as shown: in order, in one interpreter, as a
reader who pastes them one after another would run them."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"
# A fence may be indented (a block inside a list item); its closing fence has the same indent.
BLOCK = re.compile(r"^( *)```python\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)


def python_blocks() -> list[str]:
    return [textwrap.dedent(code) for _, code in BLOCK.findall(README.read_text())]


def test_readme_has_python_blocks():
    blocks = python_blocks()
    assert "sd.Database" in blocks[0]  # the usage starts from tables
    assert any("pickle.dumps" in block for block in blocks)  # an indented one is found too


def test_readme_blocks_run_as_shown(tmp_path):
    script = tmp_path / "readme.py"
    script.write_text("\n".join(python_blocks()))
    environment = {**os.environ, "TMPDIR": str(tmp_path)}
    completed = subprocess.run(
        [sys.executable, script], cwd=tmp_path, env=environment, capture_output=True, text=True
    )
    assert completed.returncode == 0, completed.stderr

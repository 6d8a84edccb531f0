"""The README's Python session, run as it is printed there."""
import doctest
import re

from conftest import ROOT


def test_the_readme_session_runs_as_printed(tool, tmp_path, monkeypatch):
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Python"):]
    session = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    tool("--make-sample", "sample.fits")
    tool("-n", "25", "sample.fits", "sharp.fits")

    test = doctest.DocTestParser().get_doctest(session, {}, "README.md", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0

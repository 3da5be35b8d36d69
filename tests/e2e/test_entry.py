from conftest import run


def test_version_prints_name_and_version():
    p = run("--version")
    assert (p.returncode, p.stdout, p.stderr) == (0, b"tarvikd 0.5.2\n", b"")

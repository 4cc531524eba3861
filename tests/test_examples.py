"""The examples: what they print holds, and they fail when it does not."""
import os
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")
sys.path.insert(0, EXAMPLES)
import dipole  # noqa: E402


@pytest.mark.parametrize("D", [1, 2])
def test_dipole_change_per_doubling_falls(D):
    # The example's own functions on its own table (each fill a few ms).
    zins = [dipole.input_impedance(n, D)[0] for n in dipole.COUNTS]
    steps = dipole.changes(zins)
    assert all(b < a for a, b in zip(steps, steps[1:])), steps
    assert dipole.converges(zins)
    # The value the docstring tells the reader to expect at N = 160.
    assert abs(zins[-1] - (84 + 50j)) < 1.5


def test_dipole_feed_is_centred():
    # The wire is symmetric about its middle, and so must the feed be: basis
    # m and basis n_basis - 1 - m are mirror images.
    for n in dipole.COUNTS:
        for D in (1, 2):
            h = dipole.LENGTH / n
            support, polys = dipole.bases(n, D, h)
            feed = dipole.gap_average(support, polys, h, *dipole.centre_gap(n), D)
            assert np.count_nonzero(feed) > 0
            np.testing.assert_allclose(feed, feed[::-1], rtol=1e-12, atol=0)
    with pytest.raises(ValueError, match="not a multiple of 20"):
        dipole.centre_gap(30)


def test_dipole_takes_length_and_radius():
    # A thinner wire lowers Zin towards the thin-dipole value; a shorter one
    # lowers the reactance (resonance near 0.474 wavelengths).
    thin = dipole.input_impedance(40, 2, radius=dipole.LAM / 1e4)[0]
    short = dipole.input_impedance(40, 2, length=0.47 * dipole.LAM)[0]
    base = dipole.input_impedance(40, 2)[0]
    assert thin.real < base.real and thin.imag < base.imag
    assert short.imag < 0 < base.imag


def test_dipole_check_refuses_changes_that_do_not_fall():
    # The run's verdict (it exits with an error when this is False); the
    # run itself is CI's, the table above is the same work.
    assert dipole.converges([80, 81, 81.5, 81.75])
    assert not dipole.converges([80, 81, 81.5, 82.1])


def test_moments_example_runs_and_checks_itself():
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, "moments.py")], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert "(bound 1e-12)" in out.stdout

"""The same-edge split (static table + smooth remainder) against plain Gauss
quadrature of the whole kernel on well-separated segments of one edge."""
import numpy as np
import pytest

import _vantrics as v
from reference import gauss01

N, H, A, K = 12, 0.05, 2e-3, 9.0


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("max_d", [1, 2])
def test_static_plus_remainder_equals_gauss_moments(max_d, ek):
    z = H * np.arange(N + 1)
    sl = np.stack([0.3 * z, 0.4 * z, 0.866 * z], axis=1)[:-1]  # a tilted straight edge
    sr = np.stack([0.3 * z, 0.4 * z, 0.866 * z], axis=1)[1:]
    L = np.linalg.norm(sr[0] - sl[0])
    t8, w8 = gauss01(8)
    nodes = ((np.arange(N)[:, None] + t8[None, :]) * L).ravel()
    R = np.sqrt((nodes[:, None] - nodes[None, :]) ** 2 + A * A)
    wu = np.array([np.tile(L * w8 * (L * t8) ** p, (N, 1)) for p in range(max_d + 1)])
    t, w = gauss01(24)
    ks = np.array([K])
    if ek:
        split = (v.seg_seg_static_moments_bspline_uniform_ek(L, A, N, max_d, A)
                 + v.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, A)[0])
        g = np.zeros(N, np.int64)
        gauss = v.seg_seg_full_moments_bspline_ek(sl, sr, sl, sr, A * A, K, max_d, t, w, g, g, A)
    else:
        split = v.seg_seg_static_moments_bspline_uniform(L, A, N, max_d) + v.seg_seg_reg_moments_bspline_swept(R, wu, ks)[0]
        gauss = v.seg_seg_full_moments_bspline(sl, sr, sl, sr, A * A, K, max_d, t, w)
    i, j = np.meshgrid(np.arange(N), np.arange(N), indexing="ij")
    far = np.abs(i - j) >= 3
    scale = np.abs(gauss[:, :, far]).max(axis=-1, keepdims=True)
    assert np.all(np.abs(split[:, :, far] - gauss[:, :, far]) <= 1e-11 * scale)

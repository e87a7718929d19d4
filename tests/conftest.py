"""Fixtures shared by the tests of batches and training loops."""

import pytest
from shop_graph import save_shop

import sorvane_data as sd


@pytest.fixture(scope="session")
def shop(tmp_path_factory) -> sd.Graph:
    """The shop, opened from its directory (it pickles as that path)."""
    return save_shop(tmp_path_factory.mktemp("shop") / "graph")

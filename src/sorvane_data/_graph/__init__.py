"""The graph and how it is made and kept: the CSC builders (``csc``) and the full check
(``check``), the ``Graph`` of arrays and key maps (``graph``), the build of a database of tables
into one (``build``), and the graph directory (``directory``, its files in ``npy``, its
replacement in ``swap``). Imports ``tables`` only."""

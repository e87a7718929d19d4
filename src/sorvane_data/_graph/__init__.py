"""The graph and how it is made and kept: the CSC builders (``csc``) and the full check
(``check``), a graph's arrays as one value (``arrays``), the ``Graph`` that wraps them with its
key maps (``graph``), the build of a database of tables into one (``build``), and the graph
directory (``directory``, its files in ``npy``, its replacement in ``swap``). Imports
``tables`` only."""

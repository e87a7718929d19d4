"""Where dataframes become arrays: a table's columns (``columns``), its primary and foreign keys
(``keys``) and its times (``times``). Knows nothing of graphs."""

"""Where dataframes become arrays: a table's columns (``columns``), its primary and foreign keys
(``keys``, string keys held as UTF-8 bytes and offsets in ``strings``), its times (``times``),
lengths of time (``durations``), and the columns that are not numbers as codes and counts a
model can take (``encodings``). Knows nothing of graphs."""

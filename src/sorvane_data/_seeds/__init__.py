"""Which seeds a dataset samples from: label descriptions and the windows they count
(``labels``), the seed tables made from them (``table``) and kept in a directory (``files``),
and the checks of the seeds, seed times and labels a dataset is given (``checks``). Imports
``graph`` and ``tables`` only."""

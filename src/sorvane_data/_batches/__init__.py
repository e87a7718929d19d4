"""Batches from a graph: the request (``requests``); labels that read only the future
(``labels``), the seed tables made from them (``seed_table``) and a dataset's checked seeds
(``seeds``); each epoch's order and draws (``epochs``) and the ranks' shares (``distributed``);
a batch (``batch``), its arrays before memory is chosen (``parts``) and the rows gathered into
them (``gathers``); the dataset (``dataset``), what it hands its workers without copying
(``handover``), the shared-memory ring that hands batches back (``sharing``), the error of a
loader that batches them again (``rebatching``) and the torch side (``tensors``, imported only
when a batch becomes tensors). Imports ``graph`` and ``tables`` only."""

"""Batches from a graph: the request (``requests``); each epoch's order and draws (``epochs``)
and the ranks' shares (``distributed``); a batch (``batch``), its arrays before memory is
chosen (``parts``), the rows gathered into them (``gathers``) and their assembly from a sample
(``assembly``); the dataset (``dataset``), what each process keeps between batches
(``process_state``), how a dataset pickles (``pickling``), what it hands its workers without
copying (``handover``), the shared-memory ring that hands batches back (``sharing``), the error
of a loader that batches them again (``rebatching``) and the torch side (``tensors``, imported
only when a batch becomes tensors). Imports ``seeds``, ``graph`` and ``tables`` only."""

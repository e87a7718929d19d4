"""Batches from a graph: the request (``requests``), each epoch's order and draws (``epochs``),
the ranks' shares (``distributed``), the seed table (``seeds``), a batch (``batch``, its arrays
before memory is chosen in ``parts``), the dataset (``dataset``), the shared-memory ring that
hands batches from workers over (``sharing``) and the torch side (``tensors``, imported only when
a batch becomes tensors). Imports ``graph`` and ``tables`` only."""

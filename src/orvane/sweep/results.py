"""
A sweep's results file, by its extension: ``.csv``, ``.jsonl`` or
``.parquet``. Every row is written, and flushed, as its point finishes,
so an interrupted or crashed sweep keeps every finished point, and
``open_results(..., resume=True)`` gives back the points already in the
file, to skip, and appends to it.

CSV cells are the values as JSON text (``signal`` and ``error`` as
they are, empty for none), but for a string, which is
written as it is (quoted as JSON only where it would read back as
another value: ``"1"``, ``""``) and None, an empty cell. JSON lines are
one object per row.

A Parquet file (``pyarrow``, the extra ``orvane[parquet]``) is written
whole when the sweep ends, since a Parquet file is readable only once
its footer is: until then its rows go, line by line, to the journal
``FILE.parquet.partial.jsonl`` beside it. A sweep killed before its end
leaves the journal, which ``resume`` reads with the file and folds into
it. Each column's type is what its values share (whole numbers,
numbers, booleans, strings); a column of other values holds their JSON
text, and the file's metadata names such columns.

"""

from __future__ import annotations

import csv
import io
import json
import os
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Protocol

FORMATS = (".csv", ".jsonl", ".parquet")
_JSON_COLUMNS = b"orvane.json_columns"
_BATCH = 1024
# The columns of text a CSV file holds as they are, empty for none:
# how to read each back.
_TEXT: dict[str, Callable[[str], Any]] = {
    "signal": lambda cell: cell or None,
    "error": lambda cell: cell,
}


class ResultsError(Exception):
    """A results file that cannot be written or resumed."""


class Writer(Protocol):
    def write(self, row: dict[str, Any]) -> None: ...

    def close(self) -> None: ...


def _format(path: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise ResultsError(f"{path}: expected a results file ending in {', '.join(FORMATS)}")
    return ext


def open_results(
    path: str, columns: Sequence[str], swept: Sequence[str], *, resume: bool
) -> tuple[Writer, list[dict[str, Any]]]:
    """
    A writer of rows with ``columns`` into ``path``, and the points
    (mappings of the ``swept`` keys) the file holds already: none unless
    ``resume``. Without ``resume`` an existing file is refused rather
    than overwritten; with it, a file of other columns is refused.

    """
    ext = _format(path)
    if ext == ".parquet":
        return _Parquet.open(path, columns, swept, resume=resume)
    exists = os.path.exists(path)
    if exists and not resume:
        raise ResultsError(f"{path} exists: --resume goes on with it; or remove it")
    done: list[dict[str, Any]] = []
    if exists:
        _drop_partial_line(path)
        with open(path, encoding="utf-8", newline="") as file:
            rows = (
                _read_csv(file, path, columns)
                if ext == ".csv"
                else _read_jsonl(file, path, columns)
            )
            done = [{key: row[key] for key in swept} for row in rows]
    is_empty = not exists or os.path.getsize(path) == 0
    file = open(path, "a", encoding="utf-8", newline="")  # noqa: SIM115 (the writer's)
    if ext == ".jsonl":
        return _Jsonl(file), done
    writer = _Csv(file, columns)
    if is_empty:
        writer.header()
    return writer, done


def _drop_partial_line(path: str) -> None:
    # A row cut short by a crash mid-write: drop it, the point runs again.
    with open(path, "rb+") as file:
        data = file.read()
        if data and not data.endswith(b"\n"):
            file.truncate(data.rfind(b"\n") + 1)


def read_rows(path: str) -> Iterator[dict[str, Any]]:
    """The rows of a results file, values decoded as they were written."""
    ext = _format(path)
    if ext == ".parquet":
        yield from _Parquet.read(path)
        return
    with open(path, encoding="utf-8", newline="") as file:
        yield from (_read_csv(file, path, None) if ext == ".csv" else _read_jsonl(file, path, None))


# CSV.


def encode_cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, str) and not _reads_as_other(value):
        return value
    return json.dumps(value, sort_keys=True, default=str)


def decode_cell(text: str) -> Any:
    if text == "":
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def _reads_as_other(text: str) -> bool:
    if text == "":
        return True
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


class _Csv:
    def __init__(self, file: IO[str], columns: Sequence[str]) -> None:
        self._file = file
        self._columns = columns
        self._buffer = io.StringIO()
        self._csv = csv.writer(self._buffer)

    def header(self) -> None:
        self._line(list(self._columns))

    def _line(self, cells: list[str]) -> None:
        # One write of the whole line, then a flush: a row is in the file
        # whole or (cut by a crash mid-write) not at all once read back.
        self._buffer.seek(0)
        self._buffer.truncate()
        self._csv.writerow(cells)
        self._file.write(self._buffer.getvalue())
        self._file.flush()

    def write(self, row: dict[str, Any]) -> None:
        self._line(
            [
                (row[column] or "") if column in _TEXT else encode_cell(row[column])
                for column in self._columns
            ]
        )

    def close(self) -> None:
        self._file.close()


def _read_csv(file: IO[str], path: str, columns: Sequence[str] | None) -> Iterator[dict[str, Any]]:
    reader = csv.reader(file)
    header = next(reader, None)
    if header is None:
        return
    if columns is not None and tuple(header) != tuple(columns):
        raise ResultsError(
            f"{path} has the columns {', '.join(header)}; this sweep's are {', '.join(columns)}"
        )
    for cells in reader:
        if len(cells) == len(header):
            yield {
                key: (_TEXT[key](cell) if key in _TEXT else decode_cell(cell))
                for key, cell in zip(header, cells, strict=False)
            }


# JSON lines.


class _Jsonl:
    def __init__(self, file: IO[str]) -> None:
        self._file = file

    def write(self, row: dict[str, Any]) -> None:
        self._file.write(json.dumps(row, default=str) + "\n")
        self._file.flush()

    def close(self) -> None:
        self._file.close()


def _read_jsonl(
    file: IO[str], path: str, columns: Sequence[str] | None
) -> Iterator[dict[str, Any]]:
    for number, line in enumerate(file, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError:
            raise ResultsError(f"{path}:{number}: not a JSON object") from None
        if columns is not None and tuple(row) != tuple(columns):
            raise ResultsError(
                f"{path}:{number} has the columns {', '.join(row)};"
                f" this sweep's are {', '.join(columns)}"
            )
        yield row


# Parquet.


class _Parquet:
    """Rows to the journal as they come; the Parquet file from it at the end."""

    def __init__(self, path: str, columns: Sequence[str], journal: IO[str]) -> None:
        self._path = path
        self._columns = columns
        self._journal = journal

    @classmethod
    def open(
        cls, path: str, columns: Sequence[str], swept: Sequence[str], *, resume: bool
    ) -> tuple[Writer, list[dict[str, Any]]]:
        import pyarrow  # noqa: F401 (refused here, before any point runs, if missing)

        journal = path + ".partial.jsonl"
        exists = os.path.exists(path) or os.path.exists(journal)
        if exists and not resume:
            raise ResultsError(f"{path} exists: --resume goes on with it; or remove it")
        done: list[dict[str, Any]] = []
        if os.path.exists(path):
            done += [{key: row[key] for key in swept} for row in cls.read(path, columns)]
        if os.path.exists(journal):
            _drop_partial_line(journal)
            with open(journal, encoding="utf-8") as file:
                done += [
                    {key: row[key] for key in swept} for row in _read_jsonl(file, journal, columns)
                ]
        return cls(path, columns, open(journal, "a", encoding="utf-8")), done  # noqa: SIM115

    def write(self, row: dict[str, Any]) -> None:
        self._journal.write(json.dumps(row, default=str) + "\n")
        self._journal.flush()

    def close(self) -> None:
        self._journal.close()
        journal = self._journal.name
        types = _Types(self._columns)
        for row in self._rows(journal):
            types.see(row)
        staging = self._path + ".partial"
        self._write(staging, journal, types)
        os.replace(staging, self._path)
        os.unlink(journal)

    def _rows(self, journal: str) -> Iterator[dict[str, Any]]:
        if os.path.exists(self._path):
            yield from self.read(self._path)
        with open(journal, encoding="utf-8") as file:
            yield from _read_jsonl(file, journal, None)

    def _write(self, staging: str, journal: str, types: _Types) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        schema = types.schema()
        with pq.ParquetWriter(staging, schema) as writer:
            batch: list[dict[str, Any]] = []
            for row in self._rows(journal):
                batch.append(types.encode(row))
                if len(batch) == _BATCH:
                    writer.write_table(pa.Table.from_pylist(batch, schema=schema))
                    batch = []
            if batch:
                writer.write_table(pa.Table.from_pylist(batch, schema=schema))

    @staticmethod
    def read(path: str, columns: Sequence[str] | None = None) -> Iterator[dict[str, Any]]:
        import pyarrow.parquet as pq

        file = pq.ParquetFile(path)
        names = file.schema_arrow.names
        if columns is not None and tuple(names) != tuple(columns):
            raise ResultsError(
                f"{path} has the columns {', '.join(names)}; this sweep's are {', '.join(columns)}"
            )
        metadata = file.schema_arrow.metadata or {}
        as_json = set(json.loads(metadata.get(_JSON_COLUMNS, b"[]")))
        for batch in file.iter_batches():
            for row in batch.to_pylist():
                yield {
                    k: (json.loads(v) if k in as_json and v is not None else v)
                    for k, v in row.items()
                }


class _Types:
    """Each column's type, from every value it holds."""

    def __init__(self, columns: Sequence[str]) -> None:
        self.columns = columns
        self.kinds: dict[str, set[str]] = {column: set() for column in columns}

    def see(self, row: dict[str, Any]) -> None:
        for column in self.columns:
            self.kinds[column].add(_kind(row.get(column)))

    def _type(self, column: str) -> str:
        kinds = self.kinds[column] - {"none"}
        if not kinds:
            return "string"
        if kinds == {"int"}:
            return "int"
        if kinds <= {"int", "float"}:
            return "float"
        if len(kinds) == 1 and kinds <= {"bool", "string"}:
            return next(iter(kinds))
        return "json"

    def schema(self) -> Any:
        import pyarrow as pa

        arrow = {
            "int": pa.int64(),
            "float": pa.float64(),
            "bool": pa.bool_(),
            "string": pa.string(),
            "json": pa.string(),
        }
        as_json = [c for c in self.columns if self._type(c) == "json"]
        return pa.schema(
            [(c, arrow[self._type(c)]) for c in self.columns],
            metadata={_JSON_COLUMNS: json.dumps(as_json).encode()},
        )

    def encode(self, row: dict[str, Any]) -> dict[str, Any]:
        out = {}
        for column in self.columns:
            value = row.get(column)
            kind = self._type(column)
            if value is not None and kind == "json":
                value = json.dumps(value, sort_keys=True, default=str)
            elif value is not None and kind == "float":
                value = float(value)
            out[column] = value
        return out


def _kind(value: Any) -> str:
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int" if -(2**63) <= value < 2**63 else "other"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "string"
    return "other"

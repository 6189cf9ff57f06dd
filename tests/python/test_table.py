"""The core's columnar table against real polars: frames built from records, the CSV dialect both
ways (polars writes / we read, we write / polars reads), sort and unique, and the conversion of
tables to and from polars frames."""
import datetime
import io
import math
import random

import polars as pl
import pytest

from stratafold.libs import _fgvalues as fv

# The reader options of the instrument cache file.
TEXT_COLUMNS = ["CombinationType", "InstLifePhase", "ProductClass", "OptionsType", "PosiDirection",
                "PositionDate", "CreateDate", "OpenDate", "ExpireDate", "StartDelivDate", "EndDelivDate",
                "PositionType", "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID",
                "ExchangeInstID"]


def polars_read(path_or_text, infer=100000, text_columns=TEXT_COLUMNS):
    src = io.StringIO(path_or_text) if "\n" in path_or_text else path_or_text
    return pl.read_csv(src, null_values="null", infer_schema_length=infer,
                       schema_overrides={c: pl.String for c in text_columns})


def assert_same_frame(a, b):
    assert a.columns == b.columns
    assert a.schema == b.schema, (a.schema, b.schema)
    assert a.height == b.height
    for ra, rb in zip(a.rows(), b.rows()):
        for x, y in zip(ra, rb):
            if isinstance(x, float) and math.isnan(x):
                assert isinstance(y, float) and math.isnan(y)
            else:
                assert type(x) is type(y) and x == y, (ra, rb)


def random_float(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.choice([0.0, -0.0, float("nan"), float("inf"), -float("inf"), 1e-5, 1e16, 1e-6])
    if kind == 1:
        return round(rng.uniform(1000, 9000) / 0.2) * 0.2  # a price on a 0.2 tick
    if kind == 2:
        return rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)
    if kind == 3:
        return float(rng.randrange(-10**6, 10**6))
    return rng.uniform(-1e6, 1e6)


def random_text(rng):
    alphabet = ['a', 'Z', '0', '9', ',', '"', '\n', '\r', ' ', '中', 'é', '#', "'", '-', '.']
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 6)))


def random_rows(rng, n):
    rows = []
    for i in range(n):
        r = {"InstrumentID": rng.choice(["rb2410", "000001", "IO2409-C-3500", "m2405&m2409", "007"]),
             "Volume": rng.randrange(-5, 10**9),
             "Price": random_float(rng),
             "Flag": rng.random() < 0.5,
             "Text": random_text(rng),
             "ProductClass": rng.choice(["1", "2", "3", "8"]),
             "ExpireDate": rng.choice(["20240115", "", "20251231"])}
        for k in list(r):
            if rng.random() < 0.1:
                r[k] = None
        if rng.random() < 0.2:
            del r["Flag"]
        rows.append(r)
    return rows


# Frames from records: the same columns, types and cells as polars with infer_schema_length=None.
@pytest.mark.parametrize("rows", [
    [{"a": 1}, {"a": 2.5}],
    [{"a": 1}, {"a": "x"}],
    [{"a": True}, {"a": 1}],
    [{"a": True}, {"a": 1.5}],
    [{"a": True}, {"a": False}, {"a": None}],
    [{"a": None}, {"a": None}],
    [{"a": None}, {"a": 3}],
    [{"b": 1, "a": "x"}, {"a": "y", "c": 2.0}, {"d": True, "b": 3, "a": "z"}],
    [{"a": [1, 2]}, {"a": []}],
    [{"t": [{"Volume": 1, "Price": 3500.0}]}, {"t": []}],
    [{"d": datetime.date(2026, 1, 2)}, {"d": None}, {"d": datetime.date(1969, 12, 31)}],
    [{"t": datetime.datetime(2026, 1, 2, 9, 30, 0, 500)}, {"t": None}, {"t": datetime.datetime(1969, 12, 31, 23, 59, 59, 999999)}],
    [],
])
def test_frames_from_records_match_polars(rows):
    ours = fv.table_from_records(rows)
    theirs = pl.DataFrame(rows, infer_schema_length=None)
    assert_same_frame(ours, theirs)


def test_random_records_match_polars():
    rng = random.Random(7)
    for _ in range(20):
        rows = random_rows(rng, rng.randrange(1, 40))
        # Mixed kinds in one column are out of scope here (polars' text forms of floats differ).
        assert_same_frame(fv.table_from_records(rows), pl.DataFrame(rows, infer_schema_length=None))


# We write: byte for byte what polars writes for the same frame, so polars reads back the frame.
def test_we_write_what_polars_writes(tmp_path):
    rng = random.Random(11)
    for _ in range(30):
        df = pl.DataFrame(random_rows(rng, rng.randrange(1, 60)), infer_schema_length=None)
        for null_value in ("", "null"):
            assert fv.table_to_csv(df, null_value) == df.write_csv(null_value=null_value)
        path = str(tmp_path / "f.csv")
        fv.table_write_csv(df, path, "")
        with open(path, encoding="utf-8", newline="") as f:
            assert f.read() == df.write_csv(null_value="")


def test_floats_are_written_as_polars_writes_them():
    rng = random.Random(3)
    values = [random_float(rng) for _ in range(5000)]
    values += [10.0 ** k for k in range(-30, 30)] + [1.5 * 10.0 ** k for k in range(-30, 30)]
    df = pl.DataFrame({"f": values})
    assert fv.table_to_csv(df) == df.write_csv()


# Polars writes, we read with the instrument cache options: the frame polars reads.
@pytest.mark.parametrize("infer", [100000, None, 1])
def test_we_read_what_polars_reads(tmp_path, infer):
    rng = random.Random(5)
    for _ in range(30):
        df = pl.DataFrame(random_rows(rng, rng.randrange(0, 60)), infer_schema_length=None)
        if df.width == 0:
            continue
        path = str(tmp_path / "ProductProperty.csv")
        df.write_csv(path, null_value="")
        try:
            theirs = pl.read_csv(path, null_values="null", infer_schema_length=infer,
                                 schema_overrides={c: pl.String for c in TEXT_COLUMNS})
        except pl.exceptions.ComputeError:
            with pytest.raises(ValueError):
                fv.table_read_csv(path, ["null"], infer, TEXT_COLUMNS)
            continue
        assert_same_frame(fv.table_read_csv(path, ["null"], infer, TEXT_COLUMNS), theirs)


@pytest.mark.parametrize("text", [
    "a\n1\n2.5\n", "a\ntrue\n1\n", "a\n\n\n", 'a\n1\n""\n', 'a\n"null"\n1\n', "a\n+1\n+1.5\n",
    "a\n1.\n.5\n1E5\n", "a\ninf\n-inf\nNaN\n", "a\nnan\n", "a\n01\n-0\n", "a\n-9223372036854775808\n",
    "a,b\n1\n", 'a,b\n"x,y",2\n', "a\r\n1\r\n", "a\n", "a,a\n1,2\n", "a\n1e400\n",
    "ProductClass,InstrumentID,OpenDate,x\n1,000123,20240101,20240101\n",
])
def test_reader_edge_texts_match_polars(tmp_path, text):
    path = tmp_path / "t.csv"
    path.write_bytes(text.encode())
    theirs = polars_read(str(path))
    assert_same_frame(fv.table_read_csv(str(path), ["null"], 100000, TEXT_COLUMNS), theirs)


def test_reader_refuses_what_polars_refuses(tmp_path):
    for text in ["a,b\n1,2,3\n", ""]:
        path = tmp_path / "bad.csv"
        path.write_bytes(text.encode())
        with pytest.raises(Exception):
            polars_read(str(path))
        with pytest.raises((ValueError, OSError)):
            fv.table_read_csv(str(path), ["null"], 100000, TEXT_COLUMNS)


# Sort and unique against polars (the sorts the snapshot files need).
def test_sort_matches_polars():
    rng = random.Random(9)
    for _ in range(30):
        n = rng.randrange(0, 40)
        df = pl.DataFrame({
            "a": [rng.choice([None, float("nan"), 1.0, -2.5, 3.0]) for _ in range(n)],
            "s": [rng.choice([None, "", "b", "B", "中", "a"]) for _ in range(n)],
            "i": [rng.choice([None, 3, -1, 0]) for _ in range(n)],
            "row": list(range(n)),
        }, schema={"a": pl.Float64, "s": pl.String, "i": pl.Int64, "row": pl.Int64})
        for keys in (["a"], ["s", "a"], ["i", "s", "a"]):
            desc = [rng.random() < 0.5 for _ in keys]
            nulls_last = rng.random() < 0.5
            theirs = df.sort(keys + ["row"], descending=desc + [False], nulls_last=nulls_last)
            ours = fv.table_sort(df, [(k, d, nulls_last) for k, d in zip(keys, desc)])
            assert_same_frame(ours, theirs)


def test_unique_matches_polars_in_order():
    rng = random.Random(13)
    for _ in range(20):
        n = rng.randrange(0, 50)
        df = pl.DataFrame({"k": [rng.randrange(4) for _ in range(n)],
                           "t": [rng.choice(["x", "y", None]) for _ in range(n)],
                           "v": list(range(n))}, schema={"k": pl.Int64, "t": pl.String, "v": pl.Int64})
        for keep in ("last", "first"):
            theirs = df.unique(subset=["k", "t"], keep=keep, maintain_order=True)
            assert_same_frame(fv.table_unique(df, ["k", "t"], keep == "last"), theirs)


# Frames through the core and back.
def test_frames_cross_the_binding_unchanged():
    df = pl.DataFrame({
        "i": [1, None, 3], "f": [1.5, float("nan"), None], "s": ["x", None, ""], "b": [True, None, False],
        "n": [None, None, None], "l": [[1, 2], [], None], "i32": pl.Series([1, 2, 3], dtype=pl.Int32),
    })
    assert fv.table_schema(df) == [("i", "Int64"), ("f", "Float64"), ("s", "String"), ("b", "Boolean"),
                                   ("n", "Null"), ("l", "Object"), ("i32", "Int64")]
    back = fv.roundtrip(df)
    assert isinstance(back, pl.DataFrame)
    assert_same_frame(back, df.with_columns(pl.col("i32").cast(pl.Int64)))
    assert fv.roundtrip({"frame": pl.DataFrame()})["frame"].shape == (0, 0)
    # Dates and other kinds travel as they are.
    dated = pl.DataFrame({"d": [datetime.date(2024, 1, 2), None, datetime.date(1, 1, 1)]})
    assert fv.table_schema(dated) == [("d", "Date")]
    assert_same_frame(fv.roundtrip(dated), dated)
    assert fv.roundtrip({"frame": dated})["frame"]["d"].to_list() == dated["d"].to_list()
    assert fv.table_to_csv(dated) == dated.write_csv()
    assert_same_frame(fv.table_sort(dated, [("d", False, True)]), dated.sort("d", nulls_last=True))


def test_datetime_frames_cross_the_binding_and_write_csv_as_polars_does(tmp_path):
    stamps = [datetime.datetime(2026, 1, 2, 9, 30, 0, 500), None, datetime.datetime(2026, 1, 1, 21, 0),
              datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), datetime.datetime.min, datetime.datetime.max]
    df = pl.DataFrame({"ctp_datetime": stamps, "n": list(range(len(stamps)))})
    assert df.schema["ctp_datetime"] == pl.Datetime("us")
    assert fv.table_schema(df) == [("ctp_datetime", str(pl.Datetime("us"))), ("n", "Int64")]
    assert_same_frame(fv.roundtrip(df), df)
    assert fv.roundtrip({"frame": df})["frame"]["ctp_datetime"].to_list() == stamps
    assert_same_frame(fv.table_sort(df, [("ctp_datetime", True, False)]), df.sort("ctp_datetime", descending=True))
    # The CSV text is polars' byte for byte ("T" between day and time, six fraction digits), and
    # polars reads the file back as the frame it came from.
    for null_value in ("", "null"):
        assert fv.table_to_csv(df, null_value) == df.write_csv(null_value=null_value)
    path = tmp_path / "stamps.csv"
    path.write_text(fv.table_to_csv(df, ""))
    assert_same_frame(pl.read_csv(path, try_parse_dates=True), df)
    # Naive Datetime columns of other units arrive as date-times too (polars hands out
    # microseconds); a column with a time zone keeps its values as they are.
    for unit in ("ms", "ns"):
        other = df.head(4).with_columns(pl.col("ctp_datetime").dt.truncate("1ms").cast(pl.Datetime(unit)))
        assert fv.table_schema(other)[0] == ("ctp_datetime", str(pl.Datetime("us")))
        assert fv.roundtrip(other)["ctp_datetime"].to_list() == other["ctp_datetime"].to_list()
    zoned = pl.DataFrame({"t": [datetime.datetime(2026, 1, 2, 9, 30, tzinfo=datetime.timezone.utc)]})
    assert fv.table_schema(zoned) == [("t", "Object")]
    assert fv.roundtrip(zoned)["t"].to_list() == zoned["t"].to_list()

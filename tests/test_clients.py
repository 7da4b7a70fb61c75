"""Radikon inside search libraries that take a stemmer object or function:
bm25s (both of its tokenisers) and Whoosh (whose index pickles the schema,
stemmer included).

Each pipeline runs twice, once with Radikon and once with a reference
stemmer that looks the words up in the output of libstemmer's own
``stemwords`` program, and the stems, the retrieved documents and their
scores must be the same.
"""

import pickle
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Radikon
from _radikon.picklable import PicklableStemmer
from radikon_text import StemmingAnalyzer

CORPUS = [
    "The cats were running after the ponies in the meadow.",
    "A pony runs across the field; the cat watches it.",
    "Caring for cats and ponies takes generous amounts of time.",
    "Generously generalised connections connect the nodes.",
    "She connected the cables, then he disconnected them.",
    "Running is what the ponies like best, after eating.",
    "Meadows and fields: the ponies' favourite places.",
    "Cats sleep; kittens play; a cat's nap is sacred.",
    "The café served naïve customers crêpes.",
    "Nothing about animals here, only weather reports.",
]
QUERIES = ["running ponies", "connection", "cat caring", "naïve café", "fields meadow"]


class ReferenceStemmer:
    """Stems by looking words up in a table; a word missing from it is an
    error, so every word the library passes must have been foreseen."""

    def __init__(self, table):
        self.table = table

    def stemWord(self, word):
        return self.table[word]

    def stemWords(self, words):
        return [self.table[word] for word in words]


@pytest.fixture(scope="module")
def reference():
    if shutil.which("stemwords") is None:
        pytest.skip("stemwords not found (Debian package libstemmer-tools)")
    # Every lower-cased run of word characters: at least what the
    # tokenisers here pass on (they drop short words and stopwords).
    words = sorted({w for text in CORPUS + QUERIES for w in re.findall(r"\w+", text.lower())})
    proc = subprocess.run(["stemwords", "-l", "english"], input="\n".join(words) + "\n",
                          capture_output=True, text=True, encoding="utf-8", check=True)
    stems = proc.stdout.splitlines()
    assert len(stems) == len(words)
    return ReferenceStemmer(dict(zip(words, stems)))


# --- bm25s ------------------------------------------------------------------


def bm25s_pipeline(api, stemmer):
    """Index CORPUS and run QUERIES; the stem vocabulary, and the top three
    documents and scores per query."""
    bm25s = pytest.importorskip("bm25s", reason="bm25s is not installed; the 'test' extra brings it")
    if api == "tokenize":  # calls stemmer.stemWords on the distinct words
        corpus = bm25s.tokenize(CORPUS, stemmer=stemmer, show_progress=False)
        queries = bm25s.tokenize(QUERIES, stemmer=stemmer, show_progress=False)
        vocabulary = set(corpus.vocab)
    else:  # bm25s.tokenization.Tokenizer calls stemmer.stemWord word by word
        tokenizer = bm25s.tokenization.Tokenizer(stemmer=stemmer)
        corpus = tokenizer.tokenize(CORPUS, return_as="ids", show_progress=False)
        queries = tokenizer.tokenize(QUERIES, update_vocab=False, return_as="ids",
                                     show_progress=False)
        vocabulary = set(tokenizer.get_vocab_dict()) - {""}
    retriever = bm25s.BM25()
    retriever.index(corpus, show_progress=False)
    documents, scores = retriever.retrieve(queries, k=3, show_progress=False)
    return vocabulary, documents.tolist(), scores.tolist()


@pytest.mark.parametrize("api", ["tokenize", "Tokenizer"])
def test_bm25s_matches_reference(api, reference):
    vocabulary, documents, scores = bm25s_pipeline(api, Radikon.Radikon("english"))
    assert (vocabulary, documents, scores) == bm25s_pipeline(api, reference)
    # The stems are what got indexed, so inflections find each other.
    assert {"run", "poni", "connect", "care"} <= vocabulary
    assert not {"running", "ponies", "connections"} & vocabulary
    assert documents[QUERIES.index("running ponies")][0] in (0, 5)
    assert documents[QUERIES.index("connection")][:2] in ([3, 4], [4, 3])


# --- Whoosh -----------------------------------------------------------------


def whoosh_pipeline(stemmer, folder):
    """Index CORPUS on disk with stemmer.stemWord in the analyzer, open the
    index again (which unpickles the schema, so the stemmer is rebuilt) and
    run QUERIES; the analyzed documents, and the hits with their scores."""
    pytest.importorskip("whoosh", reason="Whoosh is not installed; the 'test' extra brings it "
                                         "(whoosh-reloaded)")
    from whoosh import index
    from whoosh.analysis import LowercaseFilter, RegexTokenizer, StemFilter
    from whoosh.fields import ID, TEXT, Schema
    from whoosh.qparser import QueryParser

    analyzer = RegexTokenizer() | LowercaseFilter() | StemFilter(stemfn=stemmer.stemWord)
    schema = Schema(id=ID(stored=True), body=TEXT(analyzer=analyzer))
    writer = index.create_in(folder, schema).writer()
    for number, text in enumerate(CORPUS):
        writer.add_document(id=str(number), body=text)
    writer.commit()

    reopened = index.open_dir(folder)
    analyzed = [[token.text for token in reopened.schema["body"].analyzer(text)]
                for text in CORPUS]
    hits = []
    with reopened.searcher() as searcher:
        parser = QueryParser("body", reopened.schema)
        for query in QUERIES:
            hits.append([(hit["id"], round(hit.score, 9))
                         for hit in searcher.search(parser.parse(query), limit=3)])
    return analyzed, hits


def test_whoosh_matches_reference(reference, tmp_path):
    (tmp_path / "radikon").mkdir()
    (tmp_path / "reference").mkdir()
    analyzed, hits = whoosh_pipeline(PicklableStemmer("english"), str(tmp_path / "radikon"))
    assert (analyzed, hits) == whoosh_pipeline(reference, str(tmp_path / "reference"))
    assert analyzed[0][:4] == ["the", "cat", "were", "run"]
    assert hits[QUERIES.index("running ponies")][0][0] in ("0", "5")


def test_picklable_stemmer_round_trip():
    stemmer = PicklableStemmer("fr", maxCacheSize=123)
    stemmer.maxCacheSize = 456  # what is pickled is the size at that moment
    clone = pickle.loads(pickle.dumps(stemmer.stemWord)).__self__
    assert type(clone) is PicklableStemmer and clone is not stemmer
    assert (clone.algorithm, clone.maxCacheSize) == ("fr", 456)
    assert clone.stemWords(["chevaux", "mangeaient"]) == ["cheval", "mang"]


def test_whoosh_needs_a_picklable_stemmer(tmp_path):
    # Whoosh pickles the schema into the index: a plain instance refuses.
    with pytest.raises(TypeError, match="cannot be converted to a Python object for pickling"):
        whoosh_pipeline(Radikon.Radikon("english"), str(tmp_path))


# --- scikit-learn -------------------------------------------------------------

# Transforms the held-back texts with a vectorizer saved by joblib, in a
# process that has never seen it, and saves the dense matrix beside it.
TRANSFORM_IN_FRESH_PROCESS = """
import sys, joblib, numpy
model, queries, out = sys.argv[1:]
vectorizer = joblib.load(model)
numpy.save(out, vectorizer.transform(queries.split("|")).toarray())
"""


def stem_text(stemmer, text):
    return stemmer.stemWords(text.lower().split())


def reference_analyzer(reference):
    return lambda text: reference.stemWords(re.findall(r"\w+", text.lower()))


def test_sklearn_vocabulary_matches_reference(reference):
    text = pytest.importorskip("sklearn.feature_extraction.text",
                               reason="scikit-learn is not installed; the 'test' extra brings it")
    radikon = text.TfidfVectorizer(analyzer=StemmingAnalyzer("english")).fit(CORPUS)
    expected = text.TfidfVectorizer(analyzer=reference_analyzer(reference)).fit(CORPUS)
    assert radikon.vocabulary_ == expected.vocabulary_
    assert (radikon.transform(QUERIES) != expected.transform(QUERIES)).nnz == 0
    assert {"run", "poni", "connect", "naïv"} <= set(radikon.vocabulary_)
    assert not {"running", "ponies", "connections"} & set(radikon.vocabulary_)


def test_sklearn_pipeline_saved_with_joblib_loads_in_a_fresh_process(tmp_path):
    pytest.importorskip("sklearn", reason="scikit-learn is not installed; the 'test' extra brings it")
    import joblib
    import numpy
    from sklearn.feature_extraction.text import TfidfVectorizer

    vectorizer = TfidfVectorizer(analyzer=StemmingAnalyzer("english"), sublinear_tf=True)
    vectorizer.fit(CORPUS)  # the analyzer now holds a live stemmer
    held_back = QUERIES + ["Ponies, running; cats: caring!", "zebras quietly yodelled"]
    joblib.dump(vectorizer, tmp_path / "vectorizer.joblib")
    subprocess.run([sys.executable, "-c", TRANSFORM_IN_FRESH_PROCESS, tmp_path / "vectorizer.joblib",
                    "|".join(held_back), tmp_path / "matrix.npy"], check=True, timeout=120)
    reloaded = numpy.load(tmp_path / "matrix.npy")
    assert numpy.array_equal(reloaded, vectorizer.transform(held_back).toarray())
    assert reloaded[-2].any() and not reloaded[-1].any()


def test_sklearn_vectorizer_with_a_plain_stemmer_cannot_be_saved(tmp_path):
    pytest.importorskip("sklearn", reason="scikit-learn is not installed; the 'test' extra brings it")
    import functools

    import joblib
    from sklearn.feature_extraction.text import CountVectorizer

    vectorizer = CountVectorizer(analyzer=functools.partial(stem_text, Radikon.Radikon("english")))
    vectorizer.fit(CORPUS)
    with pytest.raises(TypeError, match="cannot be converted to a Python object for pickling"):
        joblib.dump(vectorizer, tmp_path / "vectorizer.joblib")


@pytest.mark.parametrize("algorithm, text", [
    # \w+ alone cut these apart at every vowel sign, virama and accent.
    ("hindi", "हिन्दी भाषा की किताबें"),
    ("tamil", "தமிழ் மொழி"),
    ("french", "E\u0301te\u0301 a\u0300 l’école"),
    ("greek", "ΟΔΟΣ.ΑΒ ΛΟΓΟΣ'Α"),
])
def test_stemming_analyzer_splits_as_the_command_does(algorithm, text):
    command = subprocess.run([Path(sys.executable).with_name("radikon"), "stem", "-l", algorithm],
                             input=text.encode(), capture_output=True, check=True, timeout=60)
    assert StemmingAnalyzer(algorithm)(text) == command.stdout.decode().splitlines()


def test_stemming_analyzer_pickles_as_its_algorithm_only():
    analyzer = StemmingAnalyzer("fr")
    assert analyzer("Les Chevaux mangeaient") == ["le", "cheval", "mang"]
    saved = pickle.dumps(analyzer)
    clone = pickle.loads(saved)
    assert clone.__dict__ == {"algorithm": "fr", "_stemmer": None}
    assert clone("Les chevaux") == ["le", "cheval"] and repr(clone) == "StemmingAnalyzer('fr')"
    # Saved under its public name; a model saved when it was private still loads.
    assert b"radikon_text" in saved and b"_analyzer" not in saved
    old = saved.replace(b"\x8c\x0cradikon_text", b"\x8c\x11_radikon.analyzer")
    assert type(pickle.loads(old)) is StemmingAnalyzer


@pytest.mark.parametrize("algorithm", ["klingon", "English ", ""])
def test_stemming_analyzer_refuses_an_unknown_algorithm_when_made(algorithm):
    with pytest.raises(ValueError, match=f"^Stemming algorithm '{algorithm}' not found$"):
        StemmingAnalyzer(algorithm)


# --- pandas -------------------------------------------------------------------


def test_pandas_series_stems_like_the_plain_loop():
    pandas = pytest.importorskip("pandas", reason="pandas is not installed; the 'test' extra brings it")
    documents = pandas.Series(CORPUS + ["", "   "], index=range(100, 100 + len(CORPUS) + 2))
    stemmer = Radikon.Radikon("english")
    stems = documents.str.lower().str.findall(r"\w+").map(stemmer.stemWords)
    text = stems.str.join(" ")

    loop = [Radikon.Radikon("english").stemWords(re.findall(r"\w+", d.lower())) for d in documents]
    assert stems.tolist() == loop and list(stems.index) == list(documents.index)
    assert text.tolist() == [" ".join(s) for s in loop]
    assert stems.iloc[0][:4] == ["the", "cat", "were", "run"] and text.iloc[-1] == ""

"""The word splitter of the radikon command, for callers of their own."""

from _radikon import words as _words


def words(text: str, /) -> list[str]:
    """The words of ``text``, in order, as ``radikon stem`` and
    ``stem_column`` find them: runs of word characters (letters and digits
    of every script, with their combining marks and joiners, so that Hindi
    words and accents written as combining marks stay whole).

    >>> words("Les chevaux, en 2027 ?")
    ['Les', 'chevaux', 'en', '2027']
    """
    return _words.find(text)

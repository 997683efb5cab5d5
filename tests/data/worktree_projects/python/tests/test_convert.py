import pytest

from convert import to_bool


@pytest.mark.parametrize("word", ["yes", "on", "true", "1", " YES "])
def test_true_words(word):
    assert to_bool(word) is True


@pytest.mark.parametrize("word", ["no", "off", "false", "0"])
def test_false_words(word):
    assert to_bool(word) is False


def test_other_words_are_refused():
    with pytest.raises(ValueError):
        to_bool("maybe")

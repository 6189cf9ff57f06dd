"""The type stubs installed with the package: they parse, their imports resolve, and they name
every public method of both gateways and of the native API classes beneath them."""
import ast
import importlib
import os

import pytest

import futgate
from stratafold.libs import thostmduserapi, thosttraderapi

LIBS = os.path.dirname(os.path.abspath(futgate.__file__))


def stub(module_name):
    with open(os.path.join(LIBS, module_name + '.pyi'), encoding='utf-8') as f:
        return ast.parse(f.read(), module_name + '.pyi')


def classes(tree):
    return {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}


def named(cls_node):
    return {f.name for f in cls_node.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}


@pytest.mark.parametrize('module_name', ['futgate', 'thosttraderapi', 'thostmduserapi'])
def test_stub_parses_and_its_imports_resolve(module_name):
    tree = stub(module_name)
    for node in tree.body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                importlib.import_module(alias.name)
        elif isinstance(node, ast.ImportFrom):
            module = importlib.import_module(node.module)
            for alias in node.names:
                assert hasattr(module, alias.name), (node.module, alias.name)
    assert os.path.isfile(os.path.join(os.path.dirname(LIBS), 'py.typed'))


@pytest.mark.parametrize('cls,base_module', [(futgate.TraderApi, thosttraderapi),
                                             (futgate.MdApi, thostmduserapi)],
                         ids=['TraderApi', 'MdApi'])
def test_stubs_name_every_public_method_of_the_gateway(cls, base_module):
    own = classes(stub('futgate'))[cls.__name__]
    base_name = cls.__mro__[1].__name__
    base = classes(stub(base_module.__name__.rsplit('.', 1)[-1]))[base_name]
    public = {n for n in dir(cls) if not n.startswith('_') and callable(getattr(cls, n))
              and not isinstance(getattr(cls, n), type)}
    assert public, cls
    assert sorted(public - named(own) - named(base)) == []
    # The gateway's own methods keep their parameters.
    method = next(f for f in own.body if isinstance(f, ast.FunctionDef) and f.name == 'get_position'
                  ) if cls is futgate.TraderApi else None
    if method is not None:
        assert [a.arg for a in method.args.args] == ['self', 'InstrumentID', 'block', '_ctp']


def test_package_reports_its_version():
    from importlib import metadata
    assert futgate.__version__.count('.') == 2
    try:
        assert metadata.version('futgate') == futgate.__version__
    except metadata.PackageNotFoundError:
        pass  # a staging build, not installed by pip

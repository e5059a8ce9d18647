// The layer checks link a layer into a module of its own; they need no code of their own.

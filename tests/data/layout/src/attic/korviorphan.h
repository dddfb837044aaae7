// A folder with no row in the rules.

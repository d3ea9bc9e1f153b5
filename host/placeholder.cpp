// Host helper library (its pieces arrive with the loader and bank issues).
